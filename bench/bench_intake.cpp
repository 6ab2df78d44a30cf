// Intake of a running monitor: a scripted driver sends a burst of 100 000
// 'W' records to `vantrel-monitor`, started as the service manager starts
// it, as fast as the device socket takes them: 200 workstations, 20 000
// pages, one access in twenty blocked. Sites are told apart by address and
// the records keep to 203.0.113.0/24, so there are 250 sites, 80 pages
// each. Printed:
//  - records recorded per second: XRef rows over the time from the first
//    send to the poll that saw the last new XRef row;
//  - records lost: sent minus XRef rows;
//  - the same monitor started with -debug, which prints every access (two
//    lines to a pipe this process reads), and the CPU time per access of
//    the running monitors (/proc/<pid>/stat) and of the in-process one:
//    where the running monitor is slower at the same CPU time per access,
//    it waited;
//  - the p99 time from send to XRef row, over every 1000th record, which
//    carries a page text of its own (see run_running for how);
//  - in the same run, the in-process rate for the same records, set up as
//    bench_record does (store_start, tracking_start, device_attach on a
//    socket pair) and read in passes of 21 inside one transaction a pass,
//    as the main loop does (full passes sharing a commit, see
//    capture/passes.h); the running monitor should reach 0.9 of it;
//  - bytes written to disk per access (/proc/<pid>/io write_bytes) by the
//    running and the in-process monitor, and in the same round by the
//    in-process monitor committing as it did before passes shared a commit
//    (a commit a pass, no sync at a commit, a checkpoint every 256 journal
//    pages); goal at most a third of that. Beside them the syncs per 1000
//    accesses, as the database library asked for them (a durable commit's
//    one, a checkpoint's two);
//  - the in-process cost per access against the floor: the same statements
//    straight to SQLite, prepared once and bound, with 21 accesses a
//    transaction; goal at most 1.3;
//  - beside the in-process rate on the SQLite file, the same in-process
//    monitor on a PostgreSQL store (a server of the bench's own, started
//    in a temporary folder, on a Unix socket there), over the first
//    PG_RECORDS records: each statement is a round trip to the server, and
//    the statements per access are printed beside the rates (min, median
//    and max over the rounds at the end).
//
// Everything runs in network namespaces of its own: new workstations and
// sites are looked up by address, and those lookups must stay here.
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "intake_plan.h"
#include "sqlite_direct.h"
#include "base/logs.h"
#include "capture/events.h"
#include "capture/passes.h"
#include "device/channel.h"
#include "platform/device.h"
#include "store/db.h"
#include "store/store.h"
#include "store/pg_server.h"
#include "support/monitor_process.h"
#include "support/scripted_driver.h"
#include "support/temp_install.h"
#include "tracking/tracking.h"

namespace {

// The accesses fed: bench/intake_plan.h, shared with bench_intake_net.
using namespace intake;

using clock_type = std::chrono::steady_clock;

constexpr long RECORDS = 100000;
constexpr int PASS_RECORDS = 21;
constexpr long PROBES = RECORDS / PROBE_EVERY;
constexpr long PG_RECORDS = 20000;

// What this process, or another, has had written to disk so far
// (/proc/<pid>/io write_bytes: the page cache pages it dirtied).
long long write_bytes(const std::string &pid = "self") {
  FILE *f = std::fopen(("/proc/" + pid + "/io").c_str(), "r");
  if (!f) return -1;
  char line[128];
  long long out = -1;
  while (std::fgets(line, sizeof line, f))
    if (std::strncmp(line, "write_bytes:", 12) == 0) out = std::atoll(line + 12);
  std::fclose(f);
  return out;
}

// CPU time (user and system) a process has used so far, in ms
// (/proc/<pid>/stat: utime and stime, the 14th and 15th fields).
double cpu_ms(const std::string &pid) {
  FILE *f = std::fopen(("/proc/" + pid + "/stat").c_str(), "r");
  if (!f) return -1;
  char line[1024];
  const bool got = std::fgets(line, sizeof line, f) != nullptr;
  std::fclose(f);
  const char *after_name = got ? std::strrchr(line, ')') : nullptr;
  unsigned long long utime = 0, stime = 0;
  if (!after_name || std::sscanf(after_name + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu",
                                 &utime, &stime) != 2)
    return -1;
  return static_cast<double>(utime + stime) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double process_cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1000.0 + static_cast<double>(ts.tv_nsec) / 1e6;
}

double ms(clock_type::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }
double secs(clock_type::duration d) { return std::chrono::duration<double>(d).count(); }


std::vector<std::vector<uint8_t>> all_records() {
  std::vector<std::vector<uint8_t>> out;
  out.reserve(RECORDS);
  for (long i = 0; i < RECORDS; ++i) out.push_back(record_of(plan(i)));
  return out;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5)];
}

void fail(const char *what) {
  std::fprintf(stderr, "%s\n", what);
  std::exit(1);
}

// ---- The running monitor.

struct running_result {
  long sent = 0;
  long long rows = 0;
  double seconds = 0;  // first send to the poll that saw the last new row
  std::vector<double> latency_ms;
  bool clean_log = true;
  long long bytes = 0;  // the monitor's write_bytes at its last new row
  double cpu_ms = 0;    // the monitor's CPU time from DEV_READY to its last new row
};

// The driver reports only how many records it has sent, so a sampler
// thread polls that count every 50 us and stamps probe k when the count
// first passes its index: the send time to within the poll. The XRef side
// is polled every 10 ms or so, and only over the rows added since the last
// poll; a probe's row counts from the poll that first sees it. Both err on
// the late side by at most their poll interval, so the figure is an upper
// bound, good to some 10 ms.
// How the running monitor is started: as the service manager starts it
// (the installed monitor: nothing printed), or in the foreground with
// -debug, which prints every access (two lines to a pipe this process
// reads).
enum class started { as_service, debug };

// The service manager's end of the notification socket: bound, so that
// the monitor's reports go somewhere; nothing here reads them.
struct notify_socket {
  int fd = -1;
  std::string path;
  explicit notify_socket(const std::string &p) : path(p) {
    fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (fd < 0 || path.size() >= sizeof addr.sun_path) fail("notify socket");
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) fail("bind notify socket");
  }
  ~notify_socket() {
    close(fd);
    unlink(path.c_str());
  }
};

running_result run_running(const std::vector<std::vector<uint8_t>> &records,
                           started how = started::as_service) {
  temp_install t;
  t.sql("insert into IPLicMask (Mask, Type) values ('198.051.100.XXX', 0)");
  scripted_driver drv(t.runtime_dir + "/KAPTR");
  notify_socket notify(t.root + "/notify");
  std::vector<std::string> env = t.env();
  env.push_back("NOTIFY_SOCKET=" + (how == started::as_service ? notify.path : std::string()));
  child_process mon = child_process::start(
      monitor_binary(), how == started::debug ? std::vector<std::string>{"-debug"} : std::vector<std::string>{},
      env);
  const auto ready_by = clock_type::now() + std::chrono::seconds(15);
  while (!drv.wait_for(is_command_code(DEV_READY), 50)) {
    mon.pump(10);
    if (clock_type::now() > ready_by) fail("running monitor: no DEV_READY");
  }
  const double cpu_at_ready = cpu_ms(std::to_string(mon.pid));
  double cpu_at_last_row = cpu_at_ready;

  std::vector<clock_type::time_point> sent_at(PROBES);
  std::atomic<bool> sampling{true};
  clock_type::time_point first_send{};
  std::thread sampler([&] {
    long next = 0;
    while (sampling.load() && next < PROBES) {
      const size_t n = drv.sent_records();
      const auto now = clock_type::now();
      if (n > 0 && first_send == clock_type::time_point{}) first_send = now;
      while (next < PROBES && n > static_cast<size_t>(next * PROBE_EVERY)) sent_at[next++] = now;
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  });
  for (const auto &r : records) drv.queue_record(r);

  sqlite3 *db = nullptr;
  if (sqlite3_open_v2(t.db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
    fail("cannot open the running monitor's store");
  sqlite3_busy_timeout(db, 5000);
  sqlite3_stmt *count = nullptr, *probes = nullptr;
  sqlite3_prepare_v2(db, "select count(*), coalesce(max(ID), 0) from XRef", -1, &count, nullptr);
  sqlite3_prepare_v2(db,
                     "select p.PageTitle from XRef x join Pages p on p.PageId = x.PageId where "
                     "x.ID > ? and x.ID <= ? and p.PageTitle like 'HTTP:/probe/%'",
                     -1, &probes, nullptr);
  std::vector<clock_type::time_point> seen_at(PROBES);
  std::vector<bool> seen(PROBES, false);
  long long rows = 0, last_id = 0;
  clock_type::time_point last_new_row = clock_type::now();
  const auto give_up = clock_type::now() + std::chrono::seconds(600);
  for (;;) {
    mon.pump(10);
    const auto now = clock_type::now();
    long long n = 0, max_id = 0;
    if (sqlite3_step(count) == SQLITE_ROW) {
      n = sqlite3_column_int64(count, 0);
      max_id = sqlite3_column_int64(count, 1);
    }
    sqlite3_reset(count);
    if (max_id > last_id) {
      sqlite3_bind_int64(probes, 1, last_id);
      sqlite3_bind_int64(probes, 2, max_id);
      while (sqlite3_step(probes) == SQLITE_ROW) {
        const char *title = reinterpret_cast<const char *>(sqlite3_column_text(probes, 0));
        const long k = std::strtol(title + std::strlen("HTTP:/probe/"), nullptr, 10);
        if (k >= 0 && k < PROBES && !seen[k]) {
          seen[k] = true;
          seen_at[k] = now;
        }
      }
      sqlite3_reset(probes);
      last_id = max_id;
    }
    if (n > rows) {
      rows = n;
      last_new_row = now;
      cpu_at_last_row = cpu_ms(std::to_string(mon.pid));
    }
    if (rows >= RECORDS) break;
    // Everything sent and nothing new for a while: the rest is lost.
    if (drv.pending_records() == 0 && now - last_new_row > std::chrono::seconds(10)) break;
    if (now > give_up) break;
  }
  sampling = false;
  sampler.join();
  const long long bytes_at_end = write_bytes(std::to_string(mon.pid));
  sqlite3_finalize(count);
  sqlite3_finalize(probes);
  sqlite3_close(db);

  running_result r;
  r.sent = static_cast<long>(drv.sent_records());
  r.rows = rows;
  r.seconds = secs(last_new_row - first_send);
  for (long k = 0; k < PROBES; ++k)
    if (seen[k]) r.latency_ms.push_back(ms(seen_at[k] - sent_at[k]));
  mon.signal(SIGINT);
  const int code = mon.wait_exit(60000);
  if (code < 0 || code >= 128)
    std::fprintf(stderr, "running monitor did not stop cleanly (%d): %s\n", code,
                 mon.output.substr(mon.output.size() > 1500 ? mon.output.size() - 1500 : 0).c_str());
  r.clean_log = t.read_file("err.log").find("ailed") == std::string::npos;
  r.bytes = bytes_at_end;
  r.cpu_ms = cpu_at_last_row - cpu_at_ready;
  return r;
}

// ---- The monitor in this process, as bench_record sets it up.

struct timed {
  long accesses = 0;
  double total_ms = 0;
  long long statements = 0;  // run through the database library (cache hits and prepares)
  long long bytes = 0;       // written to disk, the store's close included
  long long syncs = 0;       // journal and database syncs the library asked for
  long long commits = 0;
  double cpu_ms = 0;  // this process's CPU time in the timed passes
  double rate() const { return total_ms > 0 ? accesses / (total_ms / 1000.0) : 0; }
  double ms_per_access() const { return accesses > 0 ? total_ms / accesses : 0; }
};

// How the in-process monitor commits: as the main loop does now, or as it
// did before full passes shared a commit (a commit a pass, a checkpoint
// every 256 journal pages, no sync at a commit).
enum class commits { now, before };

// uri: a PostgreSQL store in place of the installation's file.
timed run_in_process(const std::vector<std::vector<uint8_t>> &records, const std::string &uri = "",
                     commits mode = commits::now) {
  temp_install t;
  t.apply_env();
  verbose = 0;
  err_log = logit_init((t.install_dir + "err.log").c_str(), 1);
  t.sql("INSERT INTO IPLicMask (Mask) VALUES ('198.051.100.XXX')");
  store_set_uri(uri.c_str());
  if (store_start(t.install_dir.c_str()) != STORE_STARTED) fail("cannot open the bench store");
  if (!uri.empty() && !db_exec_query("INSERT INTO IPLicMask (Mask) VALUES (?)", "Insert failed @bench",
                                     kw_db, {"198.051.100.XXX"}))
    fail("cannot write the bench store's mask");
  if (!tracking_start()) fail("cannot start tracking");
  pass_limits limits;  // the main loop's
  if (mode == commits::before) {
    limits.group_records = limits.records_per_pass;
    db_set_write_policy(kw_db, db_write_policy{false, 256});
  }
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pair) != 0) fail("socketpair failed");
  // Room for a whole group of records in the socket, as the driver's
  // queue holds them for a monitor that is behind.
  const int room = 8 << 20;
  setsockopt(pair[1], SOL_SOCKET, SO_SNDBUFFORCE, &room, sizeof room);
  device_attach(pair[0]);

  timed out;
  const db_statement_counts before = db_statement_stats(kw_db);
  const long long bytes_before = write_bytes();
  for (size_t next = 0; next < records.size();) {
    int queued = 0;
    for (; queued < limits.group_records && next < records.size(); ++queued, ++next) {
      const auto &rec = records[next];
      if (send(pair[1], rec.data(), rec.size(), 0) != static_cast<ssize_t>(rec.size()))
        fail("send failed");
    }
    // Passes as the main loop runs them, until the queued records are read.
    const auto start = clock_type::now();
    const double cpu_start = process_cpu_ms();
    int read = 0;
    while (read < queued) {
      const pass_outcome pass = run_passes(limits);
      if (pass.handled == 0) fail("a pass read no record");
      read += pass.handled;
    }
    out.total_ms += ms(clock_type::now() - start);
    out.cpu_ms += process_cpu_ms() - cpu_start;
    out.accesses += read;
    if (read != queued) fail("the passes read more records than were sent");
    // Driver answers (DEV_TICK every 41 accesses) are drained untimed.
    uint8_t junk[64];
    while (recv(pair[1], junk, sizeof junk, MSG_DONTWAIT) > 0) {
    }
  }
  const db_statement_counts after = db_statement_stats(kw_db);
  out.statements = after.hits + after.prepares - before.hits - before.prepares;
  out.syncs = db_write_stats(kw_db).syncs;
  out.commits = db_write_stats(kw_db).commits;
  int32_t stored = -1;
  if (db_open_table("SELECT count(*) AS n FROM XRef", "Count failed @bench", kw_db) && !db_eof(kw_db))
    db_getint(kw_db, "n", &stored);
  db_close_table(kw_db);
  if (stored != static_cast<long>(records.size())) fail("in-process: XRef rows missing");
  int32_t pageless = -1;
  if (db_open_table("SELECT count(*) AS n FROM XRef LEFT JOIN Pages ON Pages.PageId = XRef.PageId "
                    "WHERE Pages.PageId IS NULL",
                    "Count failed @bench", kw_db) &&
      !db_eof(kw_db))
    db_getint(kw_db, "n", &pageless);
  db_close_table(kw_db);
  if (pageless != 0) fail("in-process: access rows without their page");
  if (t.read_file("err.log").find("ailed") != std::string::npos) fail("in-process: failure lines in err.log");
  tracking_stop();
  device_attach(DEVICE_INVALID);  // closes pair[0]
  close(pair[1]);
  store_stop();  // its last checkpoint is written too
  out.bytes = write_bytes() - bytes_before;
  store_set_uri("");
  logit_close(&err_log);
  return out;
}

timed run_in_process_postgres(const std::vector<std::vector<uint8_t>> &records) {
  pg_test_server &server = pg_test_server::get();
  if (!server.running()) fail(("no PostgreSQL server: " + server.problem()).c_str());
  const std::string uri = server.fresh_database(true);
  if (uri.empty()) fail("cannot make the PostgreSQL bench database");
  return run_in_process(records, uri);
}

// ---- The floor: the same statements straight to SQLite, prepared once.

struct floor_store {
  sqlite3 *db = nullptr;
  std::vector<int> ws_id = std::vector<int>(WORKSTATIONS, 0), site_id = std::vector<int>(SITES, 0);
  std::vector<int> ws_hits = std::vector<int>(WORKSTATIONS, 0),
                   ws_blocked = std::vector<int>(WORKSTATIONS, 0);
  std::vector<int> site_hits = std::vector<int>(SITES, 0), site_blocked = std::vector<int>(SITES, 0);
  sqlite3_stmt *page_select = nullptr, *page_insert = nullptr, *ws_update = nullptr,
               *site_update = nullptr, *xref_insert = nullptr, *ws_select = nullptr,
               *ws_insert = nullptr, *site_select = nullptr, *site_insert = nullptr,
               *begin = nullptr, *commit = nullptr;

  void exec(const char *sql) { direct_exec(db, sql, "floor"); }

  sqlite3_stmt *prepare(const char *sql) { return direct_prepare(db, sql, "floor"); }

  void step_done(sqlite3_stmt *st) {
    direct_step_done(db, st, "floor");
    sqlite3_reset(st);
  }

  int select_id(sqlite3_stmt *st) {
    int id = -1;
    if (sqlite3_step(st) == SQLITE_ROW) id = sqlite3_column_int(st, 0);
    sqlite3_reset(st);
    return id;
  }

  // First sight of a workstation or site: look for its row, make it, read
  // it back, as the monitor does (its name lookup and group rows aside).
  int row_of(sqlite3_stmt *select, sqlite3_stmt *insert, const std::string &address, int date,
             int time) {
    sqlite3_bind_text(select, 1, address.c_str(), -1, SQLITE_TRANSIENT);
    if (select_id(select) < 1) {
      sqlite3_bind_text(insert, 1, address.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(insert, 2, address.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int(insert, 3, date);
      sqlite3_bind_int(insert, 4, time);
      step_done(insert);
    }
    sqlite3_bind_text(select, 1, address.c_str(), -1, SQLITE_TRANSIENT);
    return select_id(select);
  }

  int select_page(int site, const std::string &title) {
    sqlite3_bind_int(page_select, 1, site);
    sqlite3_bind_text(page_select, 2, title.c_str(), -1, SQLITE_TRANSIENT);
    return select_id(page_select);
  }

  void access(const planned_access &a, int date, int time) {
    if (ws_id[a.ws] == 0) ws_id[a.ws] = row_of(ws_select, ws_insert, ws_ip(a.ws), date, time);
    if (site_id[a.site] == 0)
      site_id[a.site] = row_of(site_select, site_insert, site_ip(a.site), date, time);
    const std::string title = "HTTP:" + a.text;
    const int site = site_id[a.site], ws = ws_id[a.ws];
    int page = select_page(site, title);
    if (page < 1) {
      sqlite3_bind_int(page_insert, 1, site);
      sqlite3_bind_text(page_insert, 2, title.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int(page_insert, 3, date);
      step_done(page_insert);
      page = select_page(site, title);
    }
    if (a.passed) {
      ++ws_hits[a.ws];
      ++site_hits[a.site];
    } else {
      ++ws_blocked[a.ws];
      ++site_blocked[a.site];
    }
    // Hits and Blocked share one statement here: both bound, the unchanged
    // one to its current value.
    direct_bind_ints(ws_update, {ws_hits[a.ws], ws_blocked[a.ws], date, time, ws});
    step_done(ws_update);
    direct_bind_ints(site_update, {site_hits[a.site], site_blocked[a.site], date, time, site});
    step_done(site_update);
    direct_bind_ints(xref_insert, {ws, site, page, a.passed ? 0 : 1, date, time});
    step_done(xref_insert);
  }
};

timed run_floor() {
  temp_install t;
  floor_store f;
  if (sqlite3_open_v2(t.db_path.c_str(), &f.db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
    fail("floor: cannot open the store");
  sqlite3_busy_timeout(f.db, 5000);
  f.exec("PRAGMA journal_mode=WAL");
  f.exec("PRAGMA synchronous=NORMAL");
  f.exec("PRAGMA wal_autocheckpoint=256");  // as the monitor sets them
  f.exec("PRAGMA journal_size_limit=1048576");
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
  f.ws_select = f.prepare(
      "select WorkstationId,WorkstationName,UsageLevel,Forcelog,MonitorLevel,Hits,Blocked from "
      "Workstations where WorkstationAddress = ?");
  f.ws_insert = f.prepare(
      "INSERT INTO Workstations (WorkstationAddress,WorkstationName,DateInt,TimeInt,LType) "
      "values (?,?,?,?,'L')");
  f.site_select = f.prepare(
      "select SiteId,SiteName,UsageLevel,MonitorLevel,Hits,Blocked from Sites where "
      "SiteAddress = ?");
  f.site_insert =
      f.prepare("INSERT INTO Sites (SiteAddress,SiteName,DateInt,TimeInt) values (?,?,?,?)");
  f.begin = f.prepare("BEGIN");
  f.commit = f.prepare("COMMIT");

  timed out;
  for (long next = 0; next < RECORDS;) {
    const auto start = clock_type::now();
    f.step_done(f.begin);
    for (int r = 0; r < PASS_RECORDS && next < RECORDS; ++r, ++out.accesses) {
      int32_t date = 0, time = 0;
      db_datetime_int(&date, &time);
      f.access(plan(next++), date, time);
    }
    f.step_done(f.commit);
    out.total_ms += ms(clock_type::now() - start);
  }
  for (sqlite3_stmt *st : {f.page_select, f.page_insert, f.ws_update, f.site_update, f.xref_insert,
                           f.ws_select, f.ws_insert, f.site_select, f.site_insert, f.begin,
                           f.commit})
    sqlite3_finalize(st);
  sqlite3_close(f.db);
  return out;
}

double median(std::vector<double> v) { return percentile(std::move(v), 0.5); }

}  // namespace

// The three run in turn over a few rounds, in alternating order and each
// in a fresh installation, so that drift on the machine falls on all of
// them alike; ratios are taken within a round and their median judged.
int main() {
  constexpr int ROUNDS = 3;
  isolate_network();  // throws unless run as root
  std::printf("%d rounds of %ld 'W' records: %d workstations, %d sites, %d pages (half the "
              "accesses on %d of them), 5%% blocked, every %ld-th with a page of its own\n",
              ROUNDS, RECORDS, WORKSTATIONS, SITES, PAGES, POPULAR_PAGES, PROBE_EVERY);
  std::printf("A = running monitor, B = in-process monitor, C = floor; order alternates\n");
  const std::vector<std::vector<uint8_t>> records = all_records();
  const std::vector<std::vector<uint8_t>> pg_records(records.begin(), records.begin() + PG_RECORDS);

  std::vector<double> running_ratio, floor_ratio, running_floor, latency;
  std::vector<double> rate_a, rate_b, rate_c, rate_b_short, rate_d, rate_debug, debug_ratio;
  std::vector<double> cpu_a, cpu_b, cpu_debug;
  std::vector<double> bytes_a, bytes_b, bytes_before, syncs_b, syncs_before, rate_before, bytes_ratio;
  long lost = 0;
  bool clean = true;
  for (int round = 0; round < ROUNDS; ++round) {
    timed in_process, floor;
    running_result run;
    std::string order;
    for (int k = 0; k < 3; ++k) {
      const int which = round % 2 ? 2 - k : k;
      order += "ABC"[which];
      if (which == 0) run = run_running(records);
      if (which == 1) in_process = run_in_process(records);
      if (which == 2) floor = run_floor();
    }
    // The same records committed as before full passes shared a commit.
    const timed before = run_in_process(records, "", commits::before);
    const double per_k = 1000.0 / static_cast<double>(RECORDS);
    bytes_a.push_back(static_cast<double>(run.bytes) / RECORDS);
    bytes_b.push_back(static_cast<double>(in_process.bytes) / RECORDS);
    bytes_before.push_back(static_cast<double>(before.bytes) / RECORDS);
    bytes_ratio.push_back(static_cast<double>(in_process.bytes) / static_cast<double>(before.bytes));
    syncs_b.push_back(static_cast<double>(in_process.syncs) * per_k);
    syncs_before.push_back(static_cast<double>(before.syncs) * per_k);
    rate_before.push_back(before.rate());
    std::printf("round %d bytes written per access: A %.0f  B %.0f  B before %.0f (B/before %.2f); "
                "syncs per 1000 accesses: B %.1f (%lld commits)  B before %.1f (%lld commits); "
                "B before %.0f/s\n",
                round + 1, bytes_a.back(), bytes_b.back(), bytes_before.back(), bytes_ratio.back(),
                syncs_b.back(), in_process.commits, syncs_before.back(), before.commits, before.rate());
    // The same monitor started with -debug, printing every access.
    const running_result debug = run_running(records, started::debug);
    const double debug_rate = debug.seconds > 0 ? static_cast<double>(debug.rows) / debug.seconds : 0;
    rate_debug.push_back(debug_rate);
    debug_ratio.push_back(debug_rate / in_process.rate());
    cpu_a.push_back(run.cpu_ms * 1000.0 / static_cast<double>(run.rows));
    cpu_b.push_back(in_process.cpu_ms * 1000.0 / static_cast<double>(in_process.accesses));
    cpu_debug.push_back(debug.cpu_ms * 1000.0 / static_cast<double>(debug.rows));
    std::printf("round %d CPU per access: A %.1f us (%.0f%% of its wall time), A with -debug %.1f us, "
                "B %.1f us (%.0f%%)\n",
                round + 1, cpu_a.back(), 100.0 * run.cpu_ms / (run.seconds * 1000.0), cpu_debug.back(),
                cpu_b.back(), 100.0 * in_process.cpu_ms / in_process.total_ms);
    std::printf("round %d running monitor with -debug: %6.0f/s (%lld of %ld rows), A-debug/B %.2f\n",
                round + 1, debug_rate, debug.rows, debug.sent, debug_ratio.back());
    // Both stores over the same first records, side by side.
    const timed lite_short = run_in_process(pg_records);
    const timed postgres = run_in_process_postgres(pg_records);
    rate_b_short.push_back(lite_short.rate());
    rate_d.push_back(postgres.rate());
    const double per_access = postgres.accesses > 0
                                  ? static_cast<double>(postgres.statements) / postgres.accesses
                                  : 0;
    std::printf("round %d in-process, first %ld records: SQLite %6.0f/s  PostgreSQL %6.0f/s  "
                "(%.3f and %.3f ms per access; %.2f statements per access)\n",
                round + 1, PG_RECORDS, lite_short.rate(), postgres.rate(),
                lite_short.ms_per_access(), postgres.ms_per_access(), per_access);
    const double rate = run.seconds > 0 ? static_cast<double>(run.rows) / run.seconds : 0;
    lost += run.sent - static_cast<long>(run.rows);
    if (run.rows < RECORDS) lost += RECORDS - run.sent;  // never sent counts as lost too
    clean = clean && run.clean_log;
    latency.insert(latency.end(), run.latency_ms.begin(), run.latency_ms.end());
    rate_a.push_back(rate);
    rate_b.push_back(in_process.rate());
    rate_c.push_back(floor.rate());
    running_ratio.push_back(rate / in_process.rate());
    floor_ratio.push_back(in_process.ms_per_access() / floor.ms_per_access());
    running_floor.push_back((1000.0 / rate) / floor.ms_per_access());
    std::printf("round %d (%s): A %6.0f/s (%lld of %ld rows in %.2f s, send to row p99 %.1f ms)  "
                "B %6.0f/s  C %6.0f/s   A/B %.2f  B/C time per access %.2f\n",
                round + 1, order.c_str(), rate, run.rows, run.sent, run.seconds,
                percentile(run.latency_ms, 0.99), in_process.rate(), floor.rate(),
                running_ratio.back(), floor_ratio.back());
    std::fflush(stdout);
  }

  std::printf("records recorded per second, running monitor: median %.0f (in-process %.0f, "
              "floor %.0f)\n",
              median(rate_a), median(rate_b), median(rate_c));
  std::printf("in-process rate by store, first %ld records: SQLite median %.0f/s, PostgreSQL "
              "median %.0f/s\n",
              PG_RECORDS, median(rate_b_short), median(rate_d));
  std::printf("  over the rounds, min/median/max: SQLite %.0f/%.0f/%.0f, PostgreSQL %.0f/%.0f/%.0f\n",
              percentile(rate_b_short, 0), median(rate_b_short), percentile(rate_b_short, 1),
              percentile(rate_d, 0), median(rate_d), percentile(rate_d, 1));
  std::printf("records lost: %ld\n", lost);
  std::printf("send to XRef row, %zu sampled records: median %.1f ms, p99 %.1f ms, max %.1f ms\n",
              latency.size(), percentile(latency, 0.5), percentile(latency, 0.99),
              percentile(latency, 1.0));
  std::printf("err.log of the running monitor: %s\n", clean ? "no failure lines" : "HAS FAILURE LINES");
  const double a_b = median(running_ratio), b_c = median(floor_ratio);
  std::printf("running/in-process rate: median %.2f (goal: at least 0.9, nothing lost) -> %s\n",
              a_b, a_b >= 0.9 && lost == 0 ? "met" : "MISSED");
  std::printf("running monitor started with -debug (every access printed): median %.0f/s, "
              "running/in-process %.2f\n",
              median(rate_debug), median(debug_ratio));
  std::printf("CPU per access, median: running %.1f us, with -debug %.1f us, in-process %.1f us\n",
              median(cpu_a), median(cpu_debug), median(cpu_b));
  std::printf("bytes written per access, median: running %.0f, in-process %.0f, in-process as before "
              "%.0f; now/before %.2f (goal: at most 0.33) -> %s\n",
              median(bytes_a), median(bytes_b), median(bytes_before), median(bytes_ratio),
              median(bytes_ratio) <= 0.34 ? "met" : "MISSED");
  std::printf("syncs per 1000 accesses, median: in-process %.1f, as before %.1f; in-process rate now "
              "%.0f/s, as before %.0f/s\n",
              median(syncs_b), median(syncs_before), median(rate_b), median(rate_before));
  std::printf("time per access, in-process monitor/floor: median %.2f (goal: at most 1.3) -> %s\n",
              b_c, b_c <= 1.3 ? "met" : "MISSED");
  std::printf("time per access, running monitor/floor: median %.2f\n", median(running_floor));
  return 0;
}
