// Recorded accesses per second, end to end: 'W' records written to the
// device socket, read and dispatched by read_device_event, rows out in a
// WAL store. Beside it the floor: the statements an access costs (the page
// select, and insert when new; the workstation and site counter updates;
// the XRef insert) issued straight to SQLite with the same journal
// settings, every statement prepared once and bound. That floor is the
// headline: the monitor's statement cache keeps repeated texts prepared,
// so a floor that prepares every text afresh is one the monitor can beat.
// The floor with the monitor's own statement texts, each prepared per
// access, is printed beside it. Also prints the time of one 21-record pass
// (what the main loop reads per pass).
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
#include <cstring>
#include <string>
#include <vector>

#include "device/channel.h"
#include "capture/events.h"
#include "platform/device.h"
#include "service/kwmon.h"
#include "store/store.h"
#include "support/scripted_driver.h"
#include "support/temp_install.h"
#include "tracking/entries.h"
#include "tracking/masks.h"
#include "tracking/table.h"

namespace {

using clock_type = std::chrono::steady_clock;

constexpr int PASS_RECORDS = 21;
constexpr int WARMUP_PASSES = 150;
constexpr int TIMED_PASSES = 600;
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
  double rate() const { return total_ms > 0 ? accesses / (total_ms / 1000.0) : 0; }
  double percentile(double p) const {
    std::vector<double> v = pass_ms;
    std::sort(v.begin(), v.end());
    if (v.empty()) return 0;
    size_t k = static_cast<size_t>(p * static_cast<double>(v.size() - 1));
    return v[k];
  }
};

// ---- The monitor's road.

pass_times run_monitor(const temp_install &t) {
  t.apply_env();
  verbose = 0;
  err_log = logit_init((t.install_dir + "err.log").c_str(), 1);
  if (!init_db_engine() || !open_database(t.install_dir.c_str(), "KWData.mdb")) {
    std::fprintf(stderr, "cannot open the bench store\n");
    std::exit(1);
  }
  WORKMODE = 1;
  DEFAULT_SGROUP = 5;
  DEFAULT_WGROUP = 1;
  add_mask("198.051.100.XXX", 0, 0, MASKS_LOCAL);
  client_cache = table_init(CLIENT_CACHE_SIZE, compare_address_key, create_address_entry, free_entry);
  site_cache = table_init(SITE_CACHE_SIZE, compare_address_key, create_address_entry, free_entry);
  proxy_cache = table_init(PROXY_CACHE_SIZE, compare_address_key, create_address_entry, free_entry);
  user_cache = table_init(USER_CACHE_SIZE, compare_name_key, create_user_entry, free_entry);

  int pair[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pair) != 0) {
    std::perror("socketpair");
    std::exit(1);
  }
  device_handle = pair[0];

  pass_times times;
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
    if (pass >= WARMUP_PASSES) times.add(ms(took), read);
  }

  const long long xref = t.query_int("select count(*) from XRef");
  if (xref != static_cast<long long>(next)) {
    std::fprintf(stderr, "XRef holds %lld rows for %ld accesses\n", xref, next);
    std::exit(1);
  }
  device_handle = DEVICE_INVALID;
  close(pair[0]);
  close(pair[1]);
  for (idx_table **c : {&client_cache, &site_cache, &proxy_cache, &user_cache}) {
    table_destroy(*c);
    *c = nullptr;
  }
  close_database();
  logit_close(&err_log);
  return times;
}

// ---- The floor: the same statements straight to SQLite.

struct floor_store {
  sqlite3 *db = nullptr;
  int ws_id[WORKSTATIONS] = {};
  int site_id[SITES] = {};
  int ws_hits[WORKSTATIONS] = {}, ws_blocked[WORKSTATIONS] = {};
  int site_hits[SITES] = {}, site_blocked[SITES] = {};
  bool prepare_each = true;  // the monitor's texts carry numbers
  sqlite3_stmt *page_select = nullptr, *page_insert = nullptr, *ws_update = nullptr,
               *site_update = nullptr, *xref_insert = nullptr;

  void exec(const char *sql) {
    char *err = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
      std::fprintf(stderr, "floor: %s in %s\n", err ? err : "?", sql);
      std::exit(1);
    }
  }

  sqlite3_stmt *prepare(const char *sql) {
    sqlite3_stmt *st = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) {
      std::fprintf(stderr, "floor: %s in %s\n", sqlite3_errmsg(db), sql);
      std::exit(1);
    }
    return st;
  }

  void step_done(sqlite3_stmt *st) {
    if (sqlite3_step(st) != SQLITE_DONE) {
      std::fprintf(stderr, "floor: %s\n", sqlite3_errmsg(db));
      std::exit(1);
    }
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
      sqlite3_bind_int(ws_update, 1, ws_hits[a.ws]);
      sqlite3_bind_int(ws_update, 2, ws_blocked[a.ws]);
      sqlite3_bind_int(ws_update, 3, date);
      sqlite3_bind_int(ws_update, 4, time);
      sqlite3_bind_int(ws_update, 5, ws);
      step_done(ws_update);
      sqlite3_reset(ws_update);
      sqlite3_bind_int(site_update, 1, site_hits[a.site]);
      sqlite3_bind_int(site_update, 2, site_blocked[a.site]);
      sqlite3_bind_int(site_update, 3, date);
      sqlite3_bind_int(site_update, 4, time);
      sqlite3_bind_int(site_update, 5, site);
      step_done(site_update);
      sqlite3_reset(site_update);
      sqlite3_bind_int(xref_insert, 1, ws);
      sqlite3_bind_int(xref_insert, 2, site);
      sqlite3_bind_int(xref_insert, 3, page);
      sqlite3_bind_int(xref_insert, 4, a.passed ? 0 : 1);
      sqlite3_bind_int(xref_insert, 5, date);
      sqlite3_bind_int(xref_insert, 6, time);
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

}  // namespace

int main() {
  if (unshare(CLONE_NEWNET) != 0) {
    std::perror("unshare(CLONE_NEWNET) (run as root)");
    return 1;
  }
  pass_times monitor, floor_same, floor_prepared;
  {
    temp_install t;
    monitor = run_monitor(t);
  }
  {
    temp_install t;
    floor_same = run_floor(t, true);
  }
  {
    temp_install t;
    floor_prepared = run_floor(t, false);
  }

  std::printf("%d timed passes of %d 'W' records after %d warm-up passes (%d workstations, %d "
              "sites, %d pages a site, one access in ten blocked)\n",
              TIMED_PASSES, PASS_RECORDS, WARMUP_PASSES, WORKSTATIONS, SITES, PAGES_PER_SITE);
  print("monitor (device -> rows)", monitor);
  print("floor (prepared once, bound)", floor_prepared);
  print("floor (texts prepared per access)", floor_same);
  const double ratio = monitor.rate() > 0 ? floor_prepared.rate() / monitor.rate() : 0;
  const double ratio_per_access =
      monitor.rate() > 0 ? floor_same.rate() / monitor.rate() : 0;
  std::printf("time per access, monitor/floor (prepared once): %.2f (goal under 1.5) -> %s\n",
              ratio, ratio > 0 && ratio < 1.5 ? "met" : "MISSED");
  std::printf("time per access, monitor/floor (texts prepared per access): %.2f\n",
              ratio_per_access);
  std::printf("21-record pass: median %.3f ms (goal well under 10 ms) -> %s\n",
              monitor.percentile(0.5), monitor.percentile(0.5) < 10.0 ? "met" : "MISSED");
  return 0;
}
