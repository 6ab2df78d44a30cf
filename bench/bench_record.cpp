// Recorded accesses per second, end to end: 'W' records written to one end
// of a socket pair attached as the device, read and dispatched by
// read_device_event, rows out in a WAL store. The monitor is set up by its
// own start-up (store_start, tracking_start reading the local network from
// IPLicMask, device_attach), so what is timed is what the service runs.
//
// Beside it two floors: the statements an access costs (the page select,
// and insert when new; the workstation and site counter updates; the XRef
// insert) issued straight to SQLite with the same journal settings.
//  - Prepared once and bound. The monitor binds every value, numbers too,
//    so its texts are fixed and its statement cache keeps them prepared:
//    this is the floor it should approach, and the ratio that is judged.
//  - Prepared per access, numbers formatted into the text: the best a
//    monitor that prepares every text could do, printed for comparison.
// The statement cache's hits and prepares per access in the monitor's timed
// passes show whether the cache is doing its part.
//
// The three run interleaved over several rounds, in alternating order and
// each in a fresh installation, so that drift on the machine (page cache,
// disk, other load) falls on all of them alike rather than on whichever
// ran last; ratios are taken within a round and summarised across rounds.
// Also prints the time of one 21-record pass (what the main loop reads per
// pass).
//
// Runs in a network namespace of its own: new workstations and sites are
// looked up by address, and those lookups must not leave the machine.
#include <sched.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "sqlite_direct.h"
#include "base/logs.h"
#include "capture/events.h"
#include "device/channel.h"
#include "platform/device.h"
#include "store/db.h"
#include "store/store.h"
#include "support/scripted_driver.h"
#include "support/temp_install.h"
#include "tracking/tracking.h"

namespace {

using clock_type = std::chrono::steady_clock;

constexpr int ROUNDS = 5;
constexpr int PASS_RECORDS = 21;
constexpr int WARMUP_PASSES = 150;
constexpr int TIMED_PASSES = 500;
constexpr int WORKSTATIONS = 12;
constexpr int SITES = 60;
constexpr int PAGES_PER_SITE = 25;

// The i-th access of the workload: which workstation, site and page, and
// whether the driver let it pass (one in ten blocked).
struct planned_access {
  int ws;
  int site;
  int page;
  bool passed;
};

planned_access plan(long i) {
  return {static_cast<int>(i % WORKSTATIONS), static_cast<int>((i * 7) % SITES),
          static_cast<int>((i * 13 / 5) % PAGES_PER_SITE), i % 10 != 3};
}

std::string ws_ip(int n) { return "198.51.100." + std::to_string(10 + n); }
std::string site_ip(int n) { return "203.0.113." + std::to_string(10 + n); }
std::string page_path(int n) { return "/section/page" + std::to_string(n) + ".html"; }

double ms(clock_type::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct pass_times {
  std::vector<double> pass_ms;
  long accesses = 0;
  double total_ms = 0;

  void add(double t, int n) {
    pass_ms.push_back(t);
    accesses += n;
    total_ms += t;
  }
  void merge(const pass_times &o) {
    pass_ms.insert(pass_ms.end(), o.pass_ms.begin(), o.pass_ms.end());
    accesses += o.accesses;
    total_ms += o.total_ms;
  }
  double rate() const { return total_ms > 0 ? accesses / (total_ms / 1000.0) : 0; }
  double ms_per_access() const { return accesses > 0 ? total_ms / accesses : 0; }
  double percentile(double p) const {
    std::vector<double> v = pass_ms;
    std::sort(v.begin(), v.end());
    if (v.empty()) return 0;
    size_t k = static_cast<size_t>(p * static_cast<double>(v.size() - 1));
    return v[k];
  }
};

// ---- The monitor's road.

struct monitor_run {
  pass_times times;
  db_statement_counts cache{};  // over the timed passes only
};

// What the start-up adds to an older store (store_add_missing), taken
// away again for the runs beside: the reports' counts, which no access
// touches, and the partial index of blocked accesses, which the XRef
// insert of a blocked access keeps.
const char *const WITHOUT_COUNTS = "DROP TABLE ReportCounts; DROP TABLE ReportCounted";
const char *const WITHOUT_BLOCKED_INDEX = "DROP INDEX XRef_Blocked";
// The monitor's own runs take a step of the same kind that changes
// nothing: without it, the runs with a change of the schema after
// start-up came out some 7% faster whatever they dropped, which would be
// taken for the cost of what was dropped.
const char *const SAME_STEP = "CREATE TABLE Bench_Nothing (x INTEGER); DROP TABLE Bench_Nothing";

// older: the statements run after start-up, or null.
monitor_run run_monitor(const temp_install &t, const char *older = nullptr) {
  t.apply_env();
  verbose = 0;
  err_log = logit_init((t.install_dir + "err.log").c_str(), 1);
  // The local network as an installation holds it; tracking_start reads it
  // into the mask list, as the service does.
  t.sql("INSERT INTO IPLicMask (Mask) VALUES ('198.051.100.XXX')");
  if (store_start(t.install_dir.c_str()) != STORE_STARTED) {
    std::fprintf(stderr, "cannot open the bench store\n");
    std::exit(1);
  }
  std::string problem;
  if (older && !db_run_script(kw_db, older, &problem)) {
    std::fprintf(stderr, "cannot make the older store: %s\n", problem.c_str());
    std::exit(1);
  }
  if (!tracking_start()) {
    std::fprintf(stderr, "cannot start tracking\n");
    std::exit(1);
  }
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pair) != 0) {
    std::perror("socketpair");
    std::exit(1);
  }
  device_attach(pair[0]);

  monitor_run run;
  db_statement_counts before{};
  long next = 0;
  for (int pass = 0; pass < WARMUP_PASSES + TIMED_PASSES; ++pass) {
    for (int r = 0; r < PASS_RECORDS; ++r) {
      planned_access a = plan(next++);
      std::vector<uint8_t> rec =
          make_access_record('W', a.passed ? 21 : 17, ws_ip(a.ws), site_ip(a.site),
                             "00a0c9112233", 80, page_path(a.page));
      if (send(pair[1], rec.data(), rec.size(), 0) != static_cast<ssize_t>(rec.size())) {
        std::perror("send");
        std::exit(1);
      }
    }
    if (pass == WARMUP_PASSES) before = db_statement_stats(kw_db);
    // Driver answers (DEV_TICK every 41 accesses) are drained untimed.
    auto start = clock_type::now();
    int read = 0;
    while (read_device_event()) ++read;
    auto took = clock_type::now() - start;
    if (read != PASS_RECORDS) {
      std::fprintf(stderr, "pass %d read %d records\n", pass, read);
      std::exit(1);
    }
    uint8_t junk[64];
    while (recv(pair[1], junk, sizeof junk, MSG_DONTWAIT) > 0) {
    }
    if (pass >= WARMUP_PASSES) run.times.add(ms(took), read);
  }
  const db_statement_counts after = db_statement_stats(kw_db);
  run.cache = {after.hits - before.hits, after.prepares - before.prepares};

  const long long xref = t.query_int("select count(*) from XRef");
  if (xref != static_cast<long long>(next)) {
    std::fprintf(stderr, "XRef holds %lld rows for %ld accesses\n", xref, next);
    std::exit(1);
  }
  tracking_stop();
  device_attach(DEVICE_INVALID);  // closes pair[0]
  close(pair[1]);
  store_stop();
  logit_close(&err_log);
  return run;
}

// ---- The floor: the same statements straight to SQLite.

struct floor_store {
  sqlite3 *db = nullptr;
  int ws_id[WORKSTATIONS] = {};
  int site_id[SITES] = {};
  int ws_hits[WORKSTATIONS] = {}, ws_blocked[WORKSTATIONS] = {};
  int site_hits[SITES] = {}, site_blocked[SITES] = {};
  bool prepare_each = true;  // numbers formatted into the texts
  sqlite3_stmt *page_select = nullptr, *page_insert = nullptr, *ws_update = nullptr,
               *site_update = nullptr, *xref_insert = nullptr;

  void exec(const char *sql) { direct_exec(db, sql, "floor"); }

  sqlite3_stmt *prepare(const char *sql) { return direct_prepare(db, sql, "floor"); }

  void step_done(sqlite3_stmt *st) {
    direct_step_done(db, st, "floor");
  }

  int select_page(int site, const std::string &title) {
    int id = -1;
    if (prepare_each) {
      char sql[128];
      std::snprintf(sql, sizeof sql, "select PageId from Pages where SiteId = %d and PageTitle = ?",
                    site);
      sqlite3_stmt *st = prepare(sql);
      sqlite3_bind_text(st, 1, title.c_str(), -1, SQLITE_TRANSIENT);
      if (sqlite3_step(st) == SQLITE_ROW) id = sqlite3_column_int(st, 0);
      sqlite3_finalize(st);
    } else {
      sqlite3_reset(page_select);
      sqlite3_bind_int(page_select, 1, site);
      sqlite3_bind_text(page_select, 2, title.c_str(), -1, SQLITE_TRANSIENT);
      if (sqlite3_step(page_select) == SQLITE_ROW) id = sqlite3_column_int(page_select, 0);
      sqlite3_reset(page_select);
    }
    return id;
  }

  void run_formatted(const char *sql, const std::string *text = nullptr) {
    sqlite3_stmt *st = prepare(sql);
    if (text) sqlite3_bind_text(st, 1, text->c_str(), -1, SQLITE_TRANSIENT);
    step_done(st);
    sqlite3_finalize(st);
  }

  void access(const planned_access &a, int date, int time) {
    const std::string title = "HTTP:" + page_path(a.page);
    const int site = site_id[a.site], ws = ws_id[a.ws];
    int page = select_page(site, title);
    if (page < 1) {
      if (prepare_each) {
        char sql[128];
        std::snprintf(sql, sizeof sql,
                      "INSERT INTO Pages (SiteId,PageTitle,DateInt) values (%d,?,%d)", site, date);
        run_formatted(sql, &title);
      } else {
        sqlite3_bind_int(page_insert, 1, site);
        sqlite3_bind_text(page_insert, 2, title.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int(page_insert, 3, date);
        step_done(page_insert);
        sqlite3_reset(page_insert);
      }
      page = select_page(site, title);
    }
    const int ws_count = a.passed ? ++ws_hits[a.ws] : ++ws_blocked[a.ws];
    const int site_count = a.passed ? ++site_hits[a.site] : ++site_blocked[a.site];
    if (prepare_each) {
      char sql[256];
      std::snprintf(sql, sizeof sql,
                    a.passed ? "UPDATE Workstations SET Hits = %d, DateInt = %d, TimeInt = %d "
                               "WHERE Workstations.WorkstationID = %d"
                             : "UPDATE Workstations SET Blocked = %d, DateInt = %d, TimeInt = %d "
                               "WHERE Workstations.WorkstationID = %d",
                    ws_count, date, time, ws);
      run_formatted(sql);
      std::snprintf(sql, sizeof sql,
                    a.passed ? "UPDATE Sites SET Hits = %d, DateInt = %d, TimeInt = %d WHERE "
                               "Sites.SiteId = %d"
                             : "UPDATE Sites SET Blocked = %d, DateInt = %d, TimeInt = %d WHERE "
                               "Sites.SiteId = %d",
                    site_count, date, time, site);
      run_formatted(sql);
      std::snprintf(sql, sizeof sql,
                    "INSERT INTO XRef (WorkStationId,SiteId,PageId,UserId,Violation,DateInt,"
                    "TimeInt,ProxyId) values (%d,%d,%d,%d,%d,%d,%d,%d);",
                    ws, site, page, 0, a.passed ? 0 : 1, date, time, 0);
      run_formatted(sql);
    } else {
      // Hits and Blocked share one statement here: the column is chosen
      // by binding both, the unchanged one to its current value.
      direct_bind_ints(ws_update, {ws_hits[a.ws], ws_blocked[a.ws], date, time, ws});
      step_done(ws_update);
      sqlite3_reset(ws_update);
      direct_bind_ints(site_update, {site_hits[a.site], site_blocked[a.site], date, time, site});
      step_done(site_update);
      sqlite3_reset(site_update);
      direct_bind_ints(xref_insert, {ws, site, page, a.passed ? 0 : 1, date, time});
      step_done(xref_insert);
      sqlite3_reset(xref_insert);
    }
  }
};

pass_times run_floor(const temp_install &t, bool prepare_each) {
  floor_store f;
  f.prepare_each = prepare_each;
  if (sqlite3_open_v2(t.db_path.c_str(), &f.db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "floor: cannot open %s\n", t.db_path.c_str());
    std::exit(1);
  }
  sqlite3_busy_timeout(f.db, 5000);
  f.exec("PRAGMA journal_mode=WAL");
  f.exec("PRAGMA synchronous=NORMAL");
  f.exec("PRAGMA wal_autocheckpoint=256");  // as the monitor sets them
  f.exec("PRAGMA journal_size_limit=1048576");
  // The rows the monitor finds or makes on first sight.
  for (int i = 0; i < WORKSTATIONS; ++i) {
    std::string sql = "INSERT INTO Workstations (WorkstationAddress, WorkstationName, LType) "
                      "values ('" + ws_ip(i) + "', '" + ws_ip(i) + "', 'L')";
    f.exec(sql.c_str());
    f.ws_id[i] = static_cast<int>(sqlite3_last_insert_rowid(f.db));
  }
  for (int i = 0; i < SITES; ++i) {
    std::string sql = "INSERT INTO Sites (SiteAddress, SiteName) values ('" + site_ip(i) +
                      "', '" + site_ip(i) + "')";
    f.exec(sql.c_str());
    f.site_id[i] = static_cast<int>(sqlite3_last_insert_rowid(f.db));
  }
  if (!prepare_each) {
    f.page_select = f.prepare("select PageId from Pages where SiteId = ? and PageTitle = ?");
    f.page_insert = f.prepare("INSERT INTO Pages (SiteId,PageTitle,DateInt) values (?,?,?)");
    f.ws_update = f.prepare(
        "UPDATE Workstations SET Hits = ?, Blocked = ?, DateInt = ?, TimeInt = ? WHERE "
        "WorkstationID = ?");
    f.site_update = f.prepare(
        "UPDATE Sites SET Hits = ?, Blocked = ?, DateInt = ?, TimeInt = ? WHERE SiteId = ?");
    f.xref_insert = f.prepare(
        "INSERT INTO XRef (WorkStationId,SiteId,PageId,UserId,Violation,DateInt,TimeInt,ProxyId) "
        "values (?,?,?,0,?,?,?,0)");
  }

  pass_times times;
  long next = 0;
  for (int pass = 0; pass < WARMUP_PASSES + TIMED_PASSES; ++pass) {
    auto start = clock_type::now();
    for (int r = 0; r < PASS_RECORDS; ++r) {
      int32_t date = 0, time = 0;
      db_datetime_int(&date, &time);
      f.access(plan(next++), date, time);
    }
    auto took = clock_type::now() - start;
    if (pass >= WARMUP_PASSES) times.add(ms(took), PASS_RECORDS);
  }
  for (sqlite3_stmt *st : {f.page_select, f.page_insert, f.ws_update, f.site_update, f.xref_insert})
    sqlite3_finalize(st);
  sqlite3_close(f.db);
  return times;
}

void print(const char *label, const pass_times &t) {
  std::printf("%-34s %9.0f accesses/s   pass of 21: median %.3f ms, p99 %.3f ms, max %.3f ms\n",
              label, t.rate(), t.percentile(0.5), t.percentile(0.99), t.percentile(1.0));
}

struct spread {
  double min, median, max;
};

spread spread_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  const double median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  return {v.front(), median, v.back()};
}

enum config { MONITOR, FLOOR_ONCE, FLOOR_EACH, WITHOUT_COUNTS_RUN, WITHOUT_BLOCKED_RUN, CONFIGS };
const char *const config_letter = "ABCDE";
const char *const config_label[CONFIGS] = {"monitor (device -> rows)", "floor (prepared once, bound)",
                                           "floor (texts prepared per access)",
                                           "monitor, store without the counts",
                                           "monitor, store without XRef_Blocked"};

}  // namespace

int main() {
  if (unshare(CLONE_NEWNET) != 0) {
    std::perror("unshare(CLONE_NEWNET) (run as root)");
    return 1;
  }
  std::printf("%d rounds; each: %d timed passes of %d 'W' records after %d warm-up passes (%d "
              "workstations, %d sites, %d pages a site, one access in ten blocked)\n",
              ROUNDS, TIMED_PASSES, PASS_RECORDS, WARMUP_PASSES, WORKSTATIONS, SITES,
              PAGES_PER_SITE);
  std::printf("A = monitor, B = floor prepared once, C = floor prepared per access, D = monitor "
              "on a store without the reports' counts (ReportCounts, its index, ReportCounted), "
              "E = monitor on a store without XRef_Blocked; order alternates between rounds\n");

  pass_times total[CONFIGS];
  db_statement_counts cache{};
  std::vector<double> ratio_once, ratio_each, ratio_counts, ratio_blocked;
  for (int round = 0; round < ROUNDS; ++round) {
    const config forward[CONFIGS] = {MONITOR, FLOOR_ONCE, FLOOR_EACH, WITHOUT_COUNTS_RUN,
                                     WITHOUT_BLOCKED_RUN};
    pass_times times[CONFIGS];
    std::string order;
    for (int k = 0; k < CONFIGS; ++k) {
      const config c = forward[round % 2 ? CONFIGS - 1 - k : k];
      order += config_letter[c];
      temp_install t;
      if (c == MONITOR) {
        monitor_run m = run_monitor(t, SAME_STEP);
        times[c] = m.times;
        cache.hits += m.cache.hits;
        cache.prepares += m.cache.prepares;
      } else if (c == WITHOUT_COUNTS_RUN || c == WITHOUT_BLOCKED_RUN) {
        times[c] =
            run_monitor(t, c == WITHOUT_COUNTS_RUN ? WITHOUT_COUNTS : WITHOUT_BLOCKED_INDEX).times;
      } else {
        times[c] = run_floor(t, c == FLOOR_EACH);
      }
    }
    for (int c = 0; c < CONFIGS; ++c) total[c].merge(times[c]);
    const double once = times[MONITOR].ms_per_access() / times[FLOOR_ONCE].ms_per_access();
    const double each = times[MONITOR].ms_per_access() / times[FLOOR_EACH].ms_per_access();
    const double counts = times[MONITOR].rate() / times[WITHOUT_COUNTS_RUN].rate();
    const double blocked = times[MONITOR].rate() / times[WITHOUT_BLOCKED_RUN].rate();
    ratio_once.push_back(once);
    ratio_each.push_back(each);
    ratio_counts.push_back(counts);
    ratio_blocked.push_back(blocked);
    std::printf("round %d (%s): A %6.0f/s  B %6.0f/s  C %6.0f/s  D %6.0f/s  E %6.0f/s   "
                "monitor/floor: prepared once %.2f, prepared per access %.2f; rate A/D %.3f, "
                "A/E %.3f\n",
                round + 1, order.c_str(), times[MONITOR].rate(), times[FLOOR_ONCE].rate(),
                times[FLOOR_EACH].rate(), times[WITHOUT_COUNTS_RUN].rate(),
                times[WITHOUT_BLOCKED_RUN].rate(), once, each, counts, blocked);
    std::fflush(stdout);
  }

  std::printf("all rounds:\n");
  for (int c = 0; c < CONFIGS; ++c) print(config_label[c], total[c]);
  const double accesses = static_cast<double>(total[MONITOR].accesses);
  std::printf("monitor statement cache, timed passes: %.3f hits, %.3f prepares per access "
              "(%lld hits, %lld prepares in %ld accesses)\n",
              cache.hits / accesses, cache.prepares / accesses, cache.hits, cache.prepares,
              total[MONITOR].accesses);

  const spread once = spread_of(ratio_once), each = spread_of(ratio_each);
  std::printf("time per access, monitor/floor (prepared once): min %.2f, median %.2f, max %.2f "
              "(goal: median under 1.5) -> %s\n",
              once.min, once.median, once.max, once.median < 1.5 ? "met" : "MISSED");
  std::printf("time per access, monitor/floor (texts prepared per access): min %.2f, median "
              "%.2f, max %.2f\n",
              each.min, each.median, each.max);
  for (const auto &[what, ratios] :
       {std::pair<const char *, const std::vector<double> *>{"the reports' counts", &ratio_counts},
        {"XRef_Blocked", &ratio_blocked}}) {
    const spread r = spread_of(*ratios);
    std::printf("record rate with %s / without: min %.3f, median %.3f, max %.3f (goal: median at "
                "least 0.95) -> %s\n",
                what, r.min, r.median, r.max, r.median >= 0.95 ? "met" : "MISSED");
  }
  const double pass_median = total[MONITOR].percentile(0.5);
  std::printf("21-record pass: median %.3f ms, p99 %.3f ms (goal: median well under 10 ms) -> %s\n",
              pass_median, total[MONITOR].percentile(0.99), pass_median < 10.0 ? "met" : "MISSED");
  return 0;
}
