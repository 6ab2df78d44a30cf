// How fast a running `vantrel-monitor -debug` takes driver records, and
// what a burst leaves in the store: a backlog is read pass after pass with
// no pause between full passes, an idle monitor still sleeps between
// passes, and a monitor killed in the middle of a burst leaves counters
// that agree with its access rows (a pass's writes commit together).
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "device/channel.h"
#include "support/monitor_process.h"
#include "support/scripted_driver.h"
#include "support/temp_install.h"

namespace {

using steady = std::chrono::steady_clock;

const char *const MAC = "00a0c9112233";

constexpr int WORKSTATIONS = 200;
constexpr int SITES = 50;
constexpr int PAGES_PER_SITE = 6;

// The i-th access of a burst: workstations 198.51.100.20-219, sites
// 203.0.113.10-59, six pages a site (300 in all), one in twenty blocked.
struct access {
  std::string client, site, text;
  bool blocked;
};

access burst_access(long i) {
  const long site = (i * 7) % SITES;
  const long page = (i / SITES) % PAGES_PER_SITE;
  return {"198.51.100." + std::to_string(20 + i % WORKSTATIONS),
          "203.0.113." + std::to_string(10 + site),
          "/s" + std::to_string(site) + "/p" + std::to_string(page) + ".html", i % 20 == 7};
}

double seconds_since(steady::time_point t) {
  return std::chrono::duration<double>(steady::now() - t).count();
}

std::string tail(const std::string &s, size_t n) { return s.size() > n ? s.substr(s.size() - n) : s; }

// Lines of text that start with prefix.
long lines_starting(const std::string &text, const std::string &prefix) {
  long n = 0;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.compare(0, prefix.size(), prefix) == 0) ++n;
  return n;
}

class intake : public ::testing::Test {
 protected:
  temp_install t;
  std::unique_ptr<scripted_driver> drv;
  std::unique_ptr<child_process> mon;

  void SetUp() override { t.sql("insert into IPLicMask (Mask, Type) values ('198.051.100.XXX', 0)"); }

  void TearDown() override {
    if (mon && mon->pid > 0) stop();
    if (HasFailure()) {
      std::cerr << "---- monitor output (end)\n"
                << (mon ? tail(mon->output, 4000) : std::string()) << "\n---- err.log (end)\n"
                << tail(t.read_file("err.log"), 4000) << "\n";
    }
  }

  // The driver outlives a monitor: a restarted monitor connects to the
  // same one and is sent what was still queued.
  void start() {
    if (!drv) drv = std::make_unique<scripted_driver>(t.runtime_dir + "/KAPTR");
    const int before = drv->connections();
    mon = std::make_unique<child_process>(
        child_process::start(monitor_binary(), {"-debug"}, t.env()));
    ASSERT_TRUE(drv->wait_for(
        [&](const driver_packet &p) {
          return p.connection > before && is_command(p) && command_code(p) == DEV_READY;
        },
        15000))
        << "no DEV_READY";
  }

  void stop() {
    mon->signal(SIGINT);
    const int code = mon->wait_exit(30000);
    EXPECT_TRUE(code >= 0 && code < 128) << "did not end on its own: " << code;
  }

  void queue(const access &a) {
    drv->queue_record(make_access_record('W', a.blocked ? 17 : 21, a.client, a.site, MAC, 80,
                                         a.text));
  }

  long long q(const std::string &query) { return t.query_int(query); }

  // Polls until the query gives at least value, draining the monitor's
  // output meanwhile (-debug prints three lines an access: a monitor
  // blocked on a full pipe would stall). The last value seen.
  long long wait_at_least(const std::string &query, long long value, steady::time_point until) {
    for (;;) {
      const long long v = q(query);
      if (v >= value || steady::now() > until) return v;
      mon->pump(20);
    }
  }

  // Rows of table whose counter column disagrees with the access rows that
  // hold the condition.
  long long disagreeing(const char *table, const char *key, const char *xref_key,
                        const char *column, const std::string &condition) {
    return q(std::string("select count(*) from ") + table + " t where t." + column +
             " <> (select count(*) from XRef x where x." + xref_key + " = t." + key + " and (" +
             condition + "))");
  }

  void expect_store_sound() {
    EXPECT_EQ(t.query_text("PRAGMA integrity_check"), "ok");
    EXPECT_EQ(q("select count(*) from XRef x left join Pages p on p.PageId = x.PageId where "
                "p.PageId is null"),
              0)
        << "access rows without their page";
  }
};

TEST_F(intake, ABacklogIsReadWithoutPausingBetweenPasses) {
  constexpr long RECORDS = 10000;
  start();
  long blocked = 0;
  const auto first_send = steady::now();  // the driver sends as soon as one is queued
  for (long i = 0; i < RECORDS; ++i) {
    const access a = burst_access(i);
    blocked += a.blocked;
    queue(a);
  }
  // Paced at one 21-record pass per 200 ms this would take some 100 s; the
  // bound only shows the pause is gone (the rate is the benchmark's).
  const long long got = wait_at_least("select count(*) from XRef", RECORDS,
                                      first_send + std::chrono::seconds(20));
  const double took = seconds_since(first_send);
  ASSERT_EQ(got, RECORDS) << "after " << took << " s, " << drv->sent_records() << " sent";
  EXPECT_LT(took, 20.0);

  EXPECT_EQ(q("select count(*) from XRef where Violation = 1"), blocked);
  EXPECT_EQ(q("select count(*) from Pages"), SITES * PAGES_PER_SITE);
  EXPECT_EQ(q("select count(*) from Workstations where Hits + Blocked > 0"), WORKSTATIONS);
  EXPECT_EQ(q("select sum(Hits) * 100000 + sum(Blocked) from Sites"),
            (RECORDS - blocked) * 100000 + blocked);
  EXPECT_EQ(q("select sum(Hits) * 100000 + sum(Blocked) from Workstations"),
            (RECORDS - blocked) * 100000 + blocked);

  // Its output is buffered in a pipe: all of it is there once it has ended.
  stop();
  EXPECT_EQ(lines_starting(mon->output, "HTTP:/s"), RECORDS) << "a description line an access";
  EXPECT_EQ(lines_starting(mon->output, "17 [198.51.100."), blocked);
  const std::string log = t.read_file("err.log");
  EXPECT_EQ(log.find("ailed"), std::string::npos) << tail(log, 2000);
}

// Voluntary context switches of the monitor's main thread. Idle, a pass
// sleeps twice (the console step's 50 ms wait and the loop's 200 ms one),
// some 8 a second; a loop that no longer waits once the records are gone
// would show hundreds or thousands.
long voluntary_switches(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
      return std::stol(line.substr(line.find(':') + 1));
  return -1;
}

TEST_F(intake, AnIdleMonitorWakesAFewTimesASecond) {
  start();
  // Some records first: the wait must come back after a backlog is gone.
  for (long i = 0; i < 500; ++i) queue(burst_access(i));
  ASSERT_EQ(wait_at_least("select count(*) from XRef", 500, steady::now() + std::chrono::seconds(30)),
            500);
  mon->pump(1000);

  const long before = voluntary_switches(mon->pid);
  ASSERT_GE(before, 0);
  const auto from = steady::now();
  mon->pump(3000);
  const long after = voluntary_switches(mon->pid);
  const double per_second = static_cast<double>(after - before) / seconds_since(from);
  std::cout << "idle main thread: " << per_second << " voluntary switches a second\n";
  EXPECT_GE(per_second, 3.0) << "the idle loop hardly runs";
  EXPECT_LE(per_second, 20.0) << "the idle loop does not wait";
}

TEST_F(intake, AKilledMonitorLeavesCountersThatAgreeWithItsRows) {
  constexpr long RECORDS = 5000;
  start();
  for (long i = 0; i < RECORDS; ++i) queue(burst_access(i));
  const long long seen = wait_at_least("select count(*) from XRef", 2000,
                                       steady::now() + std::chrono::seconds(60));
  ASSERT_GE(seen, 2000);
  mon->signal(SIGKILL);
  ASSERT_EQ(mon->wait_exit(10000), 128 + SIGKILL);
  ASSERT_GT(drv->pending_records(), 0u) << "the burst was over before the kill";

  // As the kill left it: every committed pass whole, its counter updates
  // with its access rows (a pass read but not committed is lost whole).
  {
    SCOPED_TRACE("after the kill");
    expect_store_sound();
    EXPECT_EQ(disagreeing("Sites", "SiteId", "SiteId", "Hits", "x.Violation = 0"), 0);
    EXPECT_EQ(disagreeing("Sites", "SiteId", "SiteId", "Blocked", "x.Violation = 1"), 0);
    EXPECT_EQ(disagreeing("Workstations", "WorkstationId", "WorkStationId", "Hits",
                          "x.Violation = 0"),
              0);
    EXPECT_EQ(disagreeing("Workstations", "WorkstationId", "WorkStationId", "Blocked",
                          "x.Violation = 1"),
              0);
  }
  const long long last_before = q("select coalesce(max(ID), 0) from XRef");

  start();
  // Taken strictly in order: the rest of the burst is in once this is.
  queue({"198.51.100.250", "203.0.113.250", "/marker", false});
  const std::string marker =
      "select count(*) from XRef x join Sites s on s.SiteId = x.SiteId where s.SiteAddress = "
      "'203.0.113.250'";
  ASSERT_EQ(wait_at_least(marker, 1, steady::now() + std::chrono::seconds(60)), 1);
  stop();

  // The start-up trim sets Hits from every access row there is, blocked
  // ones included (docs/settings.md); after it Hits counts passed ones.
  SCOPED_TRACE("after the restart");
  expect_store_sound();
  const std::string hits = "x.ID <= " + std::to_string(last_before) + " or x.Violation = 0";
  EXPECT_EQ(disagreeing("Sites", "SiteId", "SiteId", "Hits", hits), 0);
  EXPECT_EQ(disagreeing("Sites", "SiteId", "SiteId", "Blocked", "x.Violation = 1"), 0);
  EXPECT_EQ(disagreeing("Workstations", "WorkstationId", "WorkStationId", "Hits", hits), 0);
  EXPECT_EQ(disagreeing("Workstations", "WorkstationId", "WorkStationId", "Blocked",
                        "x.Violation = 1"),
            0);
  const long long rows = q("select count(*) from XRef") - 1;
  EXPECT_GE(rows, seen) << "committed rows went missing";
  EXPECT_LE(rows, RECORDS);
  std::cout << "accesses lost at the kill: " << RECORDS - rows << " of " << RECORDS << "\n";
}

}  // namespace
