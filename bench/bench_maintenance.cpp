// The nightly trimming on stores of growing size: 100 000, 400 000 and
// 1 600 000 access rows over 16 days (so one day and more falls out of the
// 14-day window), with the sites, workstations, pages, groups, per-day
// rows and events of a busy site of the network. Each store is filled
// straight through SQLite in one transaction with prepared statements,
// then opened by the monitor's own start-up and trimmed by daily_cleanup
// as the service runs it at start-up (no caches yet).
//
// Printed: the time of each pass, the rows before and after, and the
// growth of the time against the growth of the rows between sizes (1.0
// is linear). The pass includes its fixed pauses (400 ms before the
// recount, 100 ms per opened site).
//
// Runs in a network namespace of its own, so that nothing it might look
// up can leave the machine.
#include <sched.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "sqlite_direct.h"
#include "base/logs.h"
#include "device/channel.h"
#include "platform/clock.h"
#include "platform/device.h"
#include "store/db.h"
#include "store/store.h"
#include "support/temp_install.h"
#include "tracking/maintenance.h"

namespace {

using clock_type = std::chrono::steady_clock;

constexpr int TODAY = 20260320;
constexpr int DAYS = 16;  // 20260305 to 20260320
constexpr int SITES = 2000;
constexpr int OLD_SITES = 100;  // last counted before the window, no recent rows
constexpr int OPERATOR_BLOCKS = 120;
constexpr int AUTO_BLOCKS = 60;
constexpr int UNMONITORED_SITES = 20;
constexpr int PAGES_PER_SITE = 20;
constexpr int WORKSTATIONS = 200;
constexpr int EXTERNAL_WORKSTATIONS = 50;
constexpr int OLD_EXTERNALS = 10;
constexpr int USERS = 100;
constexpr int EVENTS = 2000;

int day_of(int k) { return TODAY - (DAYS - 1) + k; }  // k in 0..DAYS-1, all in March

struct db_fill {
  sqlite3 *db = nullptr;
  void exec(const char *sql) { direct_exec(db, sql, "fill"); }
  sqlite3_stmt *prepare(const char *sql) { return direct_prepare(db, sql, "fill"); }
  static void run(sqlite3_stmt *st, std::initializer_list<long long> values,
                  const char *text = nullptr, int text_index = 0) {
    int i = 1;
    for (long long v : values) {
      if (i == text_index) ++i;
      sqlite3_bind_int64(st, i++, v);
    }
    if (text) sqlite3_bind_text(st, text_index, text, -1, SQLITE_TRANSIENT);
    if (sqlite3_step(st) != SQLITE_DONE) {
      std::fprintf(stderr, "insert failed\n");
      std::exit(1);
    }
    sqlite3_reset(st);
  }
};

void fill_store(const temp_install &t, long xref_rows) {
  db_fill f;
  if (sqlite3_open_v2(t.db_path.c_str(), &f.db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "cannot open %s\n", t.db_path.c_str());
    std::exit(1);
  }
  f.exec("PRAGMA journal_mode=WAL");
  f.exec("BEGIN");

  sqlite3_stmt *site = f.prepare(
      "INSERT INTO Sites (SiteId, SiteAddress, SiteName, UsageLevel, MonitorLevel, DateInt) "
      "VALUES (?, ?, 'site', ?, ?, ?)");
  sqlite3_stmt *group = f.prepare("INSERT INTO GroupXRef (GroupId, AddressId, GroupType) VALUES (?, ?, ?)");
  sqlite3_stmt *page = f.prepare("INSERT INTO Pages (PageId, SiteId, PageTitle, DateInt) VALUES (?, ?, ?, ?)");
  for (int s = 1; s <= SITES; ++s) {
    const bool old = s > SITES - OLD_SITES;
    int usage = 1, monitor = 1;
    if (s <= OPERATOR_BLOCKS) usage = 2;
    else if (s <= OPERATOR_BLOCKS + AUTO_BLOCKS) usage = 3;
    else if (s <= OPERATOR_BLOCKS + AUTO_BLOCKS + UNMONITORED_SITES) monitor = 0;
    const std::string address = "203." + std::to_string(s / 250) + "." + std::to_string(s % 250) + ".1";
    db_fill::run(site, {s, usage, monitor, old ? TODAY - 20 : TODAY - 1}, address.c_str(), 2);
    db_fill::run(group, {usage >= 2 ? 6 : monitor == 0 ? 7 : 5, s, 2});
    if (s % 20 == 0) db_fill::run(group, {11, s, 4});
    for (int p = 0; p < PAGES_PER_SITE; ++p) {
      const std::string title = "HTTP:/section/page" + std::to_string(p) + ".html";
      db_fill::run(page, {(s - 1) * PAGES_PER_SITE + p + 1, s, day_of(0)}, title.c_str(), 3);
    }
  }

  sqlite3_stmt *ws = f.prepare(
      "INSERT INTO Workstations (WorkstationId, WorkstationAddress, LType, UsageLevel, DateInt) "
      "VALUES (?, ?, ?, 2, ?)");
  for (int w = 1; w <= WORKSTATIONS; ++w) {
    const bool external = w > WORKSTATIONS - EXTERNAL_WORKSTATIONS;
    const bool old = w > WORKSTATIONS - OLD_EXTERNALS;
    const std::string address = (external ? "192.0.2." : "198.51.100.") + std::to_string(w);
    sqlite3_bind_int64(ws, 1, w);
    sqlite3_bind_text(ws, 2, address.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(ws, 3, external ? "E" : "L", -1, SQLITE_STATIC);
    sqlite3_bind_int64(ws, 4, old ? TODAY - 20 : TODAY);
    if (sqlite3_step(ws) != SQLITE_DONE) std::exit(1);
    sqlite3_reset(ws);
    db_fill::run(group, {1, w, 1});
  }
  sqlite3_stmt *user = f.prepare("INSERT INTO Userstat (UserId, Hits, Blocked) VALUES (?, 5, 1)");
  for (int u = 1; u <= USERS; ++u) db_fill::run(user, {u});

  // Accesses of the recent sites and workstations; one in ten blocked, a
  // third without a logged-in user, and the old sites and workstations
  // seen only before the window.
  sqlite3_stmt *xref = f.prepare(
      "INSERT INTO XRef (WorkStationId, SiteId, PageId, UserId, ProxyId, Violation, DateInt, "
      "TimeInt) VALUES (?, ?, ?, ?, 0, ?, ?, ?)");
  const int recent_sites = SITES - OLD_SITES;
  const int recent_ws = WORKSTATIONS - OLD_EXTERNALS;
  unsigned long long r = 88172645463325252ull;
  for (long i = 0; i < xref_rows; ++i) {
    r ^= r << 13;
    r ^= r >> 7;
    r ^= r << 17;
    const int k = static_cast<int>(i * DAYS / xref_rows);  // rows in date order, as recorded
    const bool from_old = k == 0 && i % 50 == 0;
    const int s = from_old ? recent_sites + 1 + static_cast<int>(r % OLD_SITES)
                           : 1 + static_cast<int>((r >> 8) % recent_sites);
    const int w = from_old ? recent_ws + 1 + static_cast<int>(r % OLD_EXTERNALS)
                           : 1 + static_cast<int>((r >> 20) % recent_ws);
    const int p = (s - 1) * PAGES_PER_SITE + 1 + static_cast<int>((r >> 32) % PAGES_PER_SITE);
    const int u = (r >> 40) % 3 == 0 ? 0 : 1 + static_cast<int>((r >> 44) % USERS);
    db_fill::run(xref, {w, s, p, u, (r >> 50) % 10 == 0 ? 1 : 0,
                        from_old ? TODAY - 20 : day_of(k), 80000 + i % 100000});
  }

  sqlite3_stmt *vol = f.prepare("INSERT INTO VolStats (\"When\", DateInt, TimeInt) VALUES ('', ?, ?)");
  sqlite3_stmt *account = f.prepare(
      "INSERT INTO DayAccount (DateInt, WorkstationID, UserID, Frames, Bytes) VALUES (?, ?, 0, 10, 1000)");
  sqlite3_stmt *day = f.prepare("INSERT INTO Days (DayDate, Violation, Access) VALUES (?, 1, 1)");
  for (int k = 0; k < DAYS; ++k) {
    for (int q = 0; q < 96; ++q) db_fill::run(vol, {day_of(k), q / 4 * 100 + q % 4 * 15});
    for (int w = 1; w <= WORKSTATIONS; ++w) db_fill::run(account, {day_of(k), w});
    db_fill::run(day, {day_of(k)});
  }
  sqlite3_stmt *event = f.prepare(
      "INSERT INTO Event (EventId, RuleID, \"Delete\", DateInt) VALUES (?, 1, ?, ?)");
  sqlite3_stmt *action = f.prepare("INSERT INTO Action (EventId, ActionType, Description) VALUES (?, 1, ' ')");
  for (int e = 1; e <= EVENTS; ++e) {
    db_fill::run(event, {e, e % 10 == 0 ? 1 : 0, day_of(e % DAYS)});
    db_fill::run(action, {e});
    db_fill::run(action, {e});
  }
  for (sqlite3_stmt *st : {site, group, page, ws, user, xref, vol, account, day, event, action})
    sqlite3_finalize(st);
  f.exec("COMMIT");
  sqlite3_close(f.db);
}

void set_today() {
  std::tm t{};
  t.tm_year = TODAY / 10000 - 1900;
  t.tm_mon = TODAY / 100 % 100 - 1;
  t.tm_mday = TODAY % 100;
  t.tm_hour = 2;
  t.tm_min = 5;
  t.tm_isdst = -1;
  clock_set(std::mktime(&t));
}

struct pass {
  long rows;
  double seconds;
};

pass run_one(long xref_rows) {
  temp_install t;
  t.apply_env();
  verbose = 0;
  fill_store(t, xref_rows);
  err_log = logit_init((t.install_dir + "err.log").c_str(), 1);
  if (store_start(t.install_dir.c_str()) != STORE_STARTED) {
    std::fprintf(stderr, "cannot open the bench store\n");
    std::exit(1);
  }
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pair) != 0) {
    std::perror("socketpair");
    std::exit(1);
  }
  device_attach(pair[0]);
  set_today();

  const long long before = t.query_int("SELECT COUNT(*) FROM XRef");
  const auto start = clock_type::now();
  daily_cleanup();
  const double seconds = std::chrono::duration<double>(clock_type::now() - start).count();
  std::printf("%9ld XRef rows: %7.2f s   XRef %lld -> %lld, Sites %lld, Workstations %lld, "
              "Pages %lld, Days %lld, Events %lld\n",
              xref_rows, seconds, before, t.query_int("SELECT COUNT(*) FROM XRef"),
              t.query_int("SELECT COUNT(*) FROM Sites"),
              t.query_int("SELECT COUNT(*) FROM Workstations"),
              t.query_int("SELECT COUNT(*) FROM Pages"), t.query_int("SELECT COUNT(*) FROM Days"),
              t.query_int("SELECT COUNT(*) FROM Event"));
  const std::string failures = t.read_file("err.log");
  if (failures.find("ailed") != std::string::npos)
    std::printf("  failures logged:\n%s", failures.c_str());
  std::fflush(stdout);

  clock_set(0);
  store_stop();
  logit_close(&err_log);
  device_attach(DEVICE_INVALID);
  close(pair[1]);
  return {xref_rows, seconds};
}

}  // namespace

int main() {
  if (unshare(CLONE_NEWNET) != 0) {
    std::perror("unshare(CLONE_NEWNET) (run as root)");
    return 1;
  }
  std::printf("daily_cleanup: %d days of rows (14 kept), %d sites (%d old), %d workstations "
              "(%d external, %d old), %d pages a site, %d users, %d events\n",
              DAYS, SITES, OLD_SITES, WORKSTATIONS, EXTERNAL_WORKSTATIONS, OLD_EXTERNALS,
              PAGES_PER_SITE, USERS, EVENTS);
  const long sizes[] = {100000, 400000, 1600000};
  pass passes[3];
  for (int i = 0; i < 3; ++i) passes[i] = run_one(sizes[i]);
  for (int i = 1; i < 3; ++i) {
    const double rows = static_cast<double>(passes[i].rows) / passes[i - 1].rows;
    const double time = passes[i].seconds / passes[i - 1].seconds;
    std::printf("%ld -> %ld rows (x%.1f): time x%.2f, growth against linear %.2f\n",
                passes[i - 1].rows, passes[i].rows, rows, time, time / rows);
  }
  std::printf("1.6 M rows: %.2f s (goal: under 30 s)\n", passes[2].seconds);
  return 0;
}
