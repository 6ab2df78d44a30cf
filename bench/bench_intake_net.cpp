// Intake of a central PostgreSQL store across a network. The server runs
// in one network namespace, the monitors in another; the two are joined by
// a VDE hub and a wirefilter that delays the frames (this kernel has no
// netem). For each link (the server's Unix socket for reference, then 0,
// 0.5 and 1 ms added each way) and 1, 2 and 4 monitors writing at once,
// each monitor is a process of its own with its own connection, running the
// main loop's passes in process as bench_intake's in-process monitor does,
// over a stream of accesses of its own (bench/intake_plan.h, each from
// another start: other users of the same sites and pages) and with a Sensor
// of its own, into one database made fresh for each cell: once empty (new
// pages: most accesses make a page row) and once a copy of a store that has seen every page of the
// plan (known pages: few new rows but the workstations'). A monitor's
// stream holds more records than a window takes; past the plan's pages it
// goes round them again, on the empty store with texts of each round's
// own, so that its pages stay new. Printed:
//  - the link's round trip, by ping (min/avg) and by a `SELECT 1` over
//    libpq (median of 200);
//  - accesses per second per monitor (min and max of the monitors) and in
//    all, over a window of WINDOW_S seconds that the monitors of a cell
//    spend writing at once, after a warm-up group each; records keep
//    waiting throughout, so full passes share their commits as under load;
//  - statements per access and the mean time per access of a monitor;
//  - both rates against the in-process monitor on an SQLite file in the
//    same run (the same loop and window, before and after the cells).
//
// wirefilter delays by whole milliseconds: "0.5 ms each way" is 1 ms added
// in one direction only, the same round trip.
//
// Nothing leaves the namespaces: the monitors' namespace has the link's
// /24 alone (the names of new workstations and sites are looked up and
// fail there), and the server listens on its address in the other one and
// on a Unix socket in its temporary folder. The namespaces, the VDE
// processes and the server with its folder are removed at the end; a run
// that crashed has its leftovers removed by the next.
#include <fcntl.h>
#include <libpq-fe.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "intake_plan.h"
#include "base/logs.h"
#include "capture/passes.h"
#include "device/channel.h"
#include "platform/device.h"
#include "store/db.h"
#include "store/pg_server.h"
#include "store/store.h"
#include "support/temp_install.h"
#include "tracking/tracking.h"

namespace {

using clock_type = std::chrono::steady_clock;
using namespace intake;

constexpr double WINDOW_S = 5.0;
constexpr long WARMUP_RECORDS = 210;  // ten passes: most workstations' and sites' first rows
constexpr long SQLITE_RECORDS = 250000;  // more than a window takes, on a file
constexpr long PG_RECORDS = 200000;      // and on a server, over the Unix socket
constexpr long STREAM_STRIDE = 1000000007L;
const char *const SERVER_IP = "10.77.0.1";
const char *const MONITOR_IP = "10.77.0.2";
const char *const LINK_NET = "10.77.0.0/24";
const char *const NS_PREFIX = "vtbench-";

[[noreturn]] void fail(const std::string &what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

bool sh(const std::string &command) { return std::system(command.c_str()) == 0; }

double secs(clock_type::duration d) { return std::chrono::duration<double>(d).count(); }

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

long read_pid(const std::string &file) {
  std::ifstream in(file);
  long pid = 0;
  return in >> pid ? pid : 0;
}

bool process_is(long pid, const char *name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string comm;
  return pid > 0 && in >> comm && comm == name;
}

// Stops a VDE process that wrote its pid to file, and waits until it is gone.
void stop_pidfile(const std::string &file, const char *name) {
  const long pid = read_pid(file);
  if (!process_is(pid, name)) return;
  kill(static_cast<pid_t>(pid), SIGTERM);
  for (int i = 0; i < 200 && process_is(pid, name); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (process_is(pid, name)) kill(static_cast<pid_t>(pid), SIGKILL);
}

// The two namespaces and the hub between them. The hub has one tap in the
// server's namespace; the wirefilter joins it to a tap in the monitors'
// namespace, and is started anew for each delay. Both taps are persistent,
// so their addresses stay while the filter is away.
struct bench_network {
  std::string srv, mon, dir;

  bench_network() {
    remove_abandoned();
    char tmpl[] = "/tmp/vantrel-vde-XXXXXX";
    if (!mkdtemp(tmpl)) fail("no temporary folder");
    dir = tmpl;
    std::ofstream(dir + "/owner") << getpid() << "\n";
    srv = NS_PREFIX + std::string("srv-") + std::to_string(getpid());
    mon = NS_PREFIX + std::string("mon-") + std::to_string(getpid());
    if (!sh("ip netns add " + srv) || !sh("ip netns add " + mon))
      fail("cannot make the network namespaces (run as root)");
    const struct {
      const std::string &ns;
      const char *tap, *address;
    } ends[] = {{srv, "vtb0", SERVER_IP}, {mon, "vtb1", MONITOR_IP}};
    for (const auto &e : ends) {
      const std::string in = "ip netns exec " + e.ns + " ";
      if (!sh(in + "ip link set lo up") || !sh(in + "ip tuntap add dev " + e.tap + " mode tap") ||
          !sh(in + "ip addr add " + e.address + "/24 dev " + e.tap) ||
          !sh(in + "ip link set " + e.tap + " up"))
        fail("cannot set up the tap in " + e.ns);
    }
    if (!sh("ip netns exec " + srv + " vde_switch --daemon --hub --tap vtb0 --sock " + dir +
            "/hub --pidfile " + dir + "/hub.pid </dev/null >" + dir + "/hub.log 2>&1"))
      fail("cannot start vde_switch (Debian: apt-get install vde-switch vde-wirefilter)");
  }

  ~bench_network() {
    stop_filter();
    stop_pidfile(dir + "/hub.pid", "vde_switch");
    sh("ip netns del " + srv + " 2>/dev/null");
    sh("ip netns del " + mon + " 2>/dev/null");
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  // delay: wirefilter's -d, e.g. "1" (1 ms each way) or "LR1" (1 ms one way).
  void start_filter(const std::string &delay) {
    stop_filter();
    if (!sh("ip netns exec " + mon + " wirefilter --daemon --pidfile " + dir + "/filter.pid -v " +
            dir + "/hub:tap://vtb1 -d " + delay + " </dev/null >>" + dir + "/filter.log 2>&1"))
      fail("cannot start wirefilter (Debian: apt-get install vde-wirefilter)");
    for (int i = 0; i < 50; ++i)
      if (sh("ping -q -c 1 -W 1 " + std::string(SERVER_IP) + " >/dev/null 2>&1")) return;
    fail("no link to the server's namespace through the wirefilter");
  }

  void stop_filter() { stop_pidfile(dir + "/filter.pid", "wirefilter"); }

  // This process (and all it forks) into the monitors' namespace.
  void enter_monitors() const {
    const int fd = open(("/run/netns/" + mon).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) fail("cannot enter " + mon);
    close(fd);
  }

  // A run that crashed left its namespaces, hub and filter: each folder
  // names the run that made it, and one whose run is gone is taken down.
  static void remove_abandoned() {
    std::error_code ec;
    for (const auto &e : std::filesystem::directory_iterator("/tmp", ec)) {
      const std::string name = e.path().filename().string();
      if (name.rfind("vantrel-vde-", 0) != 0) continue;
      const long owner = read_pid(e.path() / "owner");
      if (owner <= 0 || kill(static_cast<pid_t>(owner), 0) == 0 || errno != ESRCH) continue;
      stop_pidfile(e.path() / "filter.pid", "wirefilter");
      stop_pidfile(e.path() / "hub.pid", "vde_switch");
      for (const char *side : {"srv-", "mon-"})
        sh("ip netns del " + std::string(NS_PREFIX) + side + std::to_string(owner) + " 2>/dev/null");
      std::filesystem::remove_all(e.path(), ec);
    }
  }
};

// A statement's round trip over libpq: median of 200, in ms.
double select_round_trip(const std::string &uri) {
  PGconn *c = PQconnectdb(uri.c_str());
  if (PQstatus(c) != CONNECTION_OK) fail("cannot reach the server: " + std::string(PQerrorMessage(c)));
  std::vector<double> ms;
  for (int i = 0; i < 200; ++i) {
    const auto start = clock_type::now();
    PQclear(PQexec(c, "SELECT 1"));
    ms.push_back(secs(clock_type::now() - start) * 1000);
  }
  PQfinish(c);
  return median(ms);
}

struct round_trip {
  double ping_min = 0, ping_avg = 0, select_ms = 0;
};

// The link's round trip: ping, and a statement's (uri: the server, over TCP).
round_trip measure_round_trip(const std::string &uri) {
  round_trip out;
  const std::string cmd = "ping -q -c 100 -i 0.01 " + std::string(SERVER_IP) + " 2>&1";
  if (FILE *p = popen(cmd.c_str(), "r")) {
    char line[256];
    while (std::fgets(line, sizeof line, p))
      if (const char *eq = std::strstr(line, "rtt min/avg/max/mdev = "))
        std::sscanf(eq + 23, "%lf/%lf", &out.ping_min, &out.ping_avg);
    pclose(p);
  }
  out.select_ms = select_round_trip(uri);
  return out;
}

// ---- One monitor, in a process of its own.

struct monitor_figures {
  int ok = 0;
  long accesses = 0;  // in the window
  long total = 0;     // warm-up included: the XRef rows it wrote
  double seconds = 0;
  long long statements = 0;
  long long retried = 0;
  char why[200] = {};
};

// Keeps more than a commit group of records waiting, as the driver's queue
// holds them for a monitor that is behind, and runs passes as the main
// loop does, until max_records are read or the time is up; -1 when a pass
// read nothing.
struct feeder {
  int fd;
  const std::vector<std::vector<uint8_t>> &records;
  size_t next = 0;
  long waiting = 0;

  long run_for(const pass_limits &limits, long max_records, clock_type::time_point until) {
    long read = 0;
    while (read < max_records && clock_type::now() < until) {
      for (; waiting < limits.group_records + limits.records_per_pass && next < records.size();
           ++next, ++waiting)
        if (send(fd, records[next].data(), records[next].size(), 0) !=
            static_cast<ssize_t>(records[next].size()))
          return -1;
      if (waiting == 0) break;
      const pass_outcome pass = run_passes(limits);
      if (pass.handled == 0) return -1;
      read += pass.handled;
      waiting -= pass.handled;
      uint8_t junk[64];  // driver answers
      while (recv(fd, junk, sizeof junk, MSG_DONTWAIT) > 0) {
      }
    }
    return read;
  }
};

// Every page of the plan once, in order: a store that has seen them all.
std::vector<std::vector<uint8_t>> fill_records() {
  std::vector<std::vector<uint8_t>> out;
  for (int p = 0; p < PAGES; ++p) {
    const int site = p % SITES;
    out.push_back(record_of({p % WORKSTATIONS, site,
                             "/d" + std::to_string(site) + "/page" + std::to_string(p) + ".html",
                             true}));
  }
  return out;
}

// uri: the PostgreSQL store; empty: an SQLite file of the monitor's own.
// Tells the parent it is ready (one byte on ready_fd) and starts its window
// at the byte on go_fd. fill: instead of a window, reads fill_records()
// through, unwarmed (k names its sensor only).
// fresh: the store is to take new pages throughout (see below).
monitor_figures run_monitor(const std::string &uri, int k, bool fill, bool fresh, int ready_fd,
                            int go_fd) {
  monitor_figures f;
  auto why = [&](const std::string &text) {
    std::snprintf(f.why, sizeof f.why, "monitor %d: %s", k, text.c_str());
    return f;
  };
  char byte = 'F';
  temp_install t;
  t.apply_env();
  verbose = 0;
  err_log = logit_init((t.install_dir + "err.log").c_str(), 1);
  if (uri.empty()) t.sql("INSERT INTO IPLicMask (Mask) VALUES ('198.051.100.XXX')");
  store_set_uri(uri.c_str());
  store_set_sensor(("bench-" + std::to_string(k)).c_str());
  if (store_start(t.install_dir.c_str()) != STORE_STARTED || !tracking_start()) {
    (void)!write(ready_fd, &byte, 1);
    return why("cannot open the store: " + t.read_file("err.log"));
  }
  std::vector<std::vector<uint8_t>> records;
  const long count = uri.empty() ? SQLITE_RECORDS : PG_RECORDS;
  records.reserve(count);
  if (fill) records = fill_records();
  for (long i = 0; !fill && i < count; ++i) {
    // Past the plan's pages the plan goes round again, each round with
    // texts of its own (the same for every monitor) while the store is
    // to take new pages: a long window does not turn them into known ones.
    planned_access a = plan(k * STREAM_STRIDE + i);
    if (fresh && i >= PAGES) a.text += "?r" + std::to_string(i / PAGES);
    records.push_back(record_of(a));
  }
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pair) != 0) return why("socketpair failed");
  const int room = 8 << 20;
  setsockopt(pair[1], SOL_SOCKET, SO_SNDBUFFORCE, &room, sizeof room);
  device_attach(pair[0]);
  pass_limits limits;  // the main loop's
  feeder feed{pair[1], records};
  const auto never = clock_type::now() + std::chrono::hours(1);
  const long warm = fill ? 1 : feed.run_for(limits, WARMUP_RECORDS, never);
  byte = warm > 0 ? 'R' : 'F';
  (void)!write(ready_fd, &byte, 1);
  if (warm <= 0) return why("the warm-up failed");
  if (read(go_fd, &byte, 1) != 1) return why("no start");

  const db_statement_counts before = db_statement_stats(kw_db);
  const auto start = clock_type::now();
  const auto window = std::chrono::duration_cast<clock_type::duration>(
      std::chrono::duration<double>(WINDOW_S));
  const long in_window = feed.run_for(limits, count, fill ? never : start + window);
  f.seconds = secs(clock_type::now() - start);
  const db_statement_counts after = db_statement_stats(kw_db);
  if (in_window <= 0) return why("a pass read no record");
  if (!fill && feed.next >= records.size() && f.seconds < WINDOW_S) return why("ran out of records");
  if (fill && in_window != static_cast<long>(records.size())) return why("the fill stopped short");
  f.accesses = in_window;
  f.total = (fill ? 0 : warm) + in_window;
  f.statements = after.hits + after.prepares - before.hits - before.prepares;
  f.retried = pass_stats().retried;
  if (pass_stats().lost > 0) return why("commits lost");
  if (uri.empty()) {
    int32_t stored = -1;
    if (db_open_table("SELECT count(*) AS n FROM XRef", "Count failed @bench", kw_db) &&
        !db_eof(kw_db))
      db_getint(kw_db, "n", &stored);
    db_close_table(kw_db);
    if (stored != f.total) return why("XRef rows missing");
  }
  if (t.read_file("err.log").find("ailed") != std::string::npos)
    return why("failure lines in err.log: " + t.read_file("err.log").substr(0, 150));
  tracking_stop();
  device_attach(DEVICE_INVALID);
  close(pair[1]);
  store_stop();
  store_set_uri("");
  logit_close(&err_log);
  f.ok = 1;
  return f;
}

// Runs monitors side by side; each result in the order started.
std::vector<monitor_figures> run_cell(const std::string &uri, int monitors, bool fill = false,
                                      bool fresh = false) {
  int ready[2], go[2];
  if (pipe(ready) != 0 || pipe(go) != 0) fail("pipe failed");
  std::vector<pid_t> pids;
  std::vector<int> results;
  std::fflush(nullptr);
  for (int k = 0; k < monitors; ++k) {
    int result[2];
    if (pipe(result) != 0) fail("pipe failed");
    const pid_t pid = fork();
    if (pid < 0) fail("fork failed");
    if (pid == 0) {
      close(ready[0]);
      close(go[1]);
      close(result[0]);
      const monitor_figures f = run_monitor(uri, fill ? 100 + k : k, fill, fresh, ready[1], go[0]);
      (void)!write(result[1], &f, sizeof f);
      _exit(f.ok ? 0 : 1);  // never this process's server and network teardown
    }
    close(result[1]);
    pids.push_back(pid);
    results.push_back(result[0]);
  }
  close(ready[1]);
  close(go[0]);
  for (int k = 0; k < monitors; ++k) {
    char byte = 0;
    if (read(ready[0], &byte, 1) != 1) break;
  }
  const std::string start(monitors, 'G');
  (void)!write(go[1], start.data(), start.size());
  close(go[1]);
  close(ready[0]);
  std::vector<monitor_figures> out;
  for (int k = 0; k < monitors; ++k) {
    monitor_figures f;
    if (read(results[k], &f, sizeof f) != sizeof f) std::snprintf(f.why, sizeof f.why, "monitor %d died", k);
    close(results[k]);
    waitpid(pids[k], nullptr, 0);
    out.push_back(f);
  }
  for (const auto &f : out)
    if (!f.ok) fail(f.why);
  return out;
}

long long count_xref(const std::string &uri) {
  PGconn *c = PQconnectdb(uri.c_str());
  PGresult *r = PQexec(c, "SELECT count(*) FROM XRef");
  const long long n = PQresultStatus(r) == PGRES_TUPLES_OK ? std::atoll(PQgetvalue(r, 0, 0)) : -1;
  PQclear(r);
  PQfinish(c);
  return n;
}

void add_mask(const std::string &uri) {
  PGconn *c = PQconnectdb(uri.c_str());
  PQclear(PQexec(c, "INSERT INTO IPLicMask (Mask) VALUES ('198.051.100.XXX')"));
  PQfinish(c);
}

struct cell_figures {
  double all = 0, min = 0, max = 0, per_monitor = 0, statements = 0, ms_per_access = 0;
  long long retried = 0;
};

cell_figures figures_of(const std::vector<monitor_figures> &ms) {
  cell_figures c;
  long accesses = 0;
  long long statements = 0;
  c.min = 1e18;
  for (const auto &m : ms) {
    const double rate = m.accesses / m.seconds;
    c.all += rate;
    c.min = std::min(c.min, rate);
    c.max = std::max(c.max, rate);
    accesses += m.accesses;
    statements += m.statements;
    c.retried += m.retried;
  }
  c.per_monitor = c.all / static_cast<double>(ms.size());
  c.statements = static_cast<double>(statements) / static_cast<double>(accesses);
  for (const auto &m : ms) c.ms_per_access += m.seconds * 1000 / m.accesses;
  c.ms_per_access /= static_cast<double>(ms.size());
  return c;
}

struct link_kind {
  const char *label;
  const char *delay;  // wirefilter -d; null: the server's Unix socket
};

}  // namespace

int main() {
  if (geteuid() != 0) fail("run as root: the benchmark makes network namespaces");
  signal(SIGPIPE, SIG_IGN);
  if (!sh("{ command -v vde_switch && command -v wirefilter && command -v ping; } >/dev/null"))
    fail("needs vde_switch, wirefilter and ping (Debian: apt-get install vde-switch "
         "vde-wirefilter iputils-ping)");
  static bench_network net;  // torn down after the server (made later, stopped first)
  pg_test_server &server =
      pg_test_server::get({net.srv, SERVER_IP, LINK_NET});
  if (!server.running()) fail("no PostgreSQL server: " + server.problem());
  net.enter_monitors();
  double load[3] = {};
  getloadavg(load, 3);
  std::printf("PostgreSQL in namespace %s on %s (fsync off), monitors in %s on %s; "
              "%.0f s window after a %ld-record warm-up each; load average %.1f\n",
              net.srv.c_str(), SERVER_IP, net.mon.c_str(), MONITOR_IP, WINDOW_S, WARMUP_RECORDS,
              load[0]);
  std::fflush(stdout);

  const cell_figures lite_before = figures_of(run_cell("", 1));
  std::printf("SQLite file, in process, 1 monitor: %.0f accesses/s (%.3f ms per access)\n",
              lite_before.all, lite_before.ms_per_access);
  std::fflush(stdout);

  const link_kind links[] = {{"Unix socket", nullptr},
                             {"0 ms each way", "0"},
                             {"0.5 ms each way", "LR1"},
                             {"1 ms each way", "1"}};
  const int counts[] = {1, 2, 4};
  struct row {
    const char *link;
    round_trip rtt;
    int monitors;
    const char *pages;
    cell_figures c;
  };
  std::vector<row> rows;

  // A store that has seen every page of the plan once (and so every site),
  // copied for each cell of the second kind: its monitors make few rows.
  std::string fill_name;
  const std::string fill_uri = server.fresh_database(true, &fill_name);
  if (fill_uri.empty()) fail("cannot make the bench database");
  add_mask(fill_uri);
  const cell_figures filled = figures_of(run_cell(fill_uri, 1, true));
  std::printf("known pages: a store filled with the %d pages at %.0f/s over the Unix socket\n",
              PAGES, filled.all);
  for (const link_kind &l : links) {
    round_trip rtt;
    if (l.delay) {
      net.start_filter(l.delay);
      rtt = measure_round_trip(server.tcp_uri("postgres"));
      std::printf("%s: ping min %.3f avg %.3f ms, SELECT 1 median %.3f ms\n", l.label,
                  rtt.ping_min, rtt.ping_avg, rtt.select_ms);
    } else {
      rtt.select_ms = select_round_trip(server.uri("postgres"));
      std::printf("%s: SELECT 1 median %.3f ms\n", l.label, rtt.select_ms);
    }
    for (int n : counts)
      for (const bool known : {false, true}) {
        std::string name;
        std::string unix_uri;
        if (known) {
          name = fill_name + "_" + std::to_string(rows.size());
          if (server.admin_sql("CREATE DATABASE " + name + " TEMPLATE " + fill_name))
            unix_uri = server.uri(name);
        } else {
          unix_uri = server.fresh_database(true, &name);
          add_mask(unix_uri);
        }
        if (unix_uri.empty()) fail("cannot make the bench database");
        const long long base = count_xref(unix_uri);
        const std::vector<monitor_figures> ms =
            run_cell(l.delay ? server.tcp_uri(name) : unix_uri, n, false, !known);
        long long written = 0;
        for (const auto &m : ms) written += m.total;
        const long long stored = count_xref(unix_uri) - base;
        if (stored != written)
          fail("XRef gained " + std::to_string(stored) + " rows, the monitors wrote " +
               std::to_string(written));
        const cell_figures cf = figures_of(ms);
        const char *pages = known ? "known pages" : "new pages";
        rows.push_back({l.label, rtt, n, pages, cf});
        std::printf("  %-15s %-11s %d monitor%s: %6.0f/s per monitor (%.0f-%.0f), %6.0f/s in all, "
                    "%.2f ms per access, %.2f statements per access, %lld commits run again\n",
                    l.label, pages, n, n > 1 ? "s" : " ", cf.per_monitor, cf.min, cf.max, cf.all,
                    cf.ms_per_access, cf.statements, cf.retried);
        std::fflush(stdout);
        server.admin_sql("DROP DATABASE " + name);
      }
    if (l.delay) net.stop_filter();
  }

  const cell_figures lite_after = figures_of(run_cell("", 1));
  const double lite = (lite_before.all + lite_after.all) / 2;
  std::printf("SQLite file, in process, 1 monitor: %.0f accesses/s before the cells, %.0f after; "
              "%.0f used below\n\n",
              lite_before.all, lite_after.all, lite);
  std::printf("| link | ping RTT min/avg (ms) | SELECT 1 (ms) | store | monitors | per monitor "
              "(accesses/s) | in all (accesses/s) | per monitor / SQLite | in all / SQLite | ms per "
              "access | statements per access |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|---|---|\n");
  for (const row &r : rows) {
    char rtt[64] = "-", sel[32] = "-";
    if (r.rtt.ping_min > 0) std::snprintf(rtt, sizeof rtt, "%.2f / %.2f", r.rtt.ping_min, r.rtt.ping_avg);
    if (r.rtt.select_ms > 0) std::snprintf(sel, sizeof sel, "%.2f", r.rtt.select_ms);
    std::printf("| %s | %s | %s | %s | %d | %.0f | %.0f | %.3f | %.3f | %.2f | %.2f |\n", r.link,
                rtt, sel, r.pages, r.monitors, r.c.per_monitor, r.c.all, r.c.per_monitor / lite, r.c.all / lite,
                r.c.ms_per_access, r.c.statements);
  }
  return 0;
}
