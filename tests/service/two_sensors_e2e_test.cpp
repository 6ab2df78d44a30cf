// Two monitors on one PostgreSQL store at the same time, each with its own
// scripted driver and sensor name, both seeing the same workstation
// addresses and the same sites: afterwards every site is one row whose
// counters add up to its access rows over both monitors, each monitor's
// workstations are its own rows, and the sites report read from the store
// shows the sum. Each monitor runs in a network namespace of its own; the
// server is this test program's own, on a Unix socket.
#include <signal.h>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "proto/device_records.h"
#include "store/db.h"
#include "store/pg_server.h"
#include "support/monitor_process.h"
#include "support/scripted_driver.h"
#include "support/temp_install.h"
#include "shared_store_monitors.h"

using namespace shared_store_test;

namespace {

constexpr int ACCESSES = 120;  // per monitor
constexpr int WORKSTATIONS = 10;
constexpr int SITES = 20;

// The i-th access of either monitor: workstations 198.51.100.20-29, sites
// 203.0.113.10-29, one in five blocked (status 20).
std::string client_of(int i) { return "198.51.100." + std::to_string(20 + i % WORKSTATIONS); }
std::string site_of(int i) { return "203.0.113." + std::to_string(10 + i % SITES); }
bool blocked_at(int i) { return i % 5 == 3; }

TEST(TwoSensors, TwoMonitorsWriteOneStoreAtOnceAndItsCountsAddUp) {
  pg_test_server &server = pg_test_server::get();
  ASSERT_TRUE(server.running()) << server.problem();
  const std::string uri = server.fresh_database(true);
  ASSERT_FALSE(uri.empty());
  {
    DBENG eng = nullptr;
    DBHANDLE db = nullptr;
    ASSERT_TRUE(db_init_englog(&eng, nullptr) && db_init_db(eng, uri.c_str(), &db));
    EXPECT_TRUE(db_exec_query("INSERT INTO IPLicMask (Mask, Type) VALUES (?, 0)", "Insert failed @test",
                              db, {"198.051.100.XXX"}));
    db_close_db(&db);
    db_close_eng(&eng);
  }
  sensor_monitor north("north", uri), south("south", uri);
  for (sensor_monitor *m : {&north, &south}) m->start();
  for (sensor_monitor *m : {&north, &south})
    ASSERT_TRUE(m->drv->wait_for(is_command_code(DEV_READY), 15000)) << m->shown();

  // Both at once: the records are queued to both drivers before either
  // monitor has taken many of them.
  for (int i = 0; i < ACCESSES; ++i)
    for (sensor_monitor *m : {&north, &south})
      m->web(client_of(i), site_of(i), "/p" + std::to_string(i % 3) + ".html",
             blocked_at(i) ? 20 : 21);
  // A last access each: once both are stored, everything before them is.
  for (sensor_monitor *m : {&north, &south}) m->web("198.51.100.250", "203.0.113.250", "/marker", 21);
  const char *markers =
      "SELECT count(*) AS n FROM XRef x JOIN Sites s ON s.SiteId = x.SiteId "
      "WHERE s.SiteAddress = '203.0.113.250'";
  for (int waited = 0; value_on(uri, markers) != 2 && waited < 600; ++waited) {
    north.mon->pump(25);
    south.mon->pump(25);
  }
  ASSERT_EQ(value_on(uri, markers), 2) << north.shown() << south.shown();
  for (sensor_monitor *m : {&north, &south}) {
    m->mon->signal(SIGINT);
    EXPECT_EQ(m->mon->wait_exit(20000), 1) << m->shown();
  }

  EXPECT_EQ(value_on(uri, "SELECT count(*) AS n FROM XRef"), 2 * ACCESSES + 2);
  // Every site one row, its counters the sum of both monitors' accesses.
  EXPECT_EQ(value_on(uri, "SELECT count(*) AS n FROM Sites"), SITES + 1);
  EXPECT_EQ(value_on(uri, "SELECT count(*) AS n FROM Sites s WHERE s.Hits + s.Blocked <> "
                          "(SELECT count(*) FROM XRef x WHERE x.SiteId = s.SiteId)"),
            0);
  EXPECT_EQ(value_on(uri, "SELECT count(*) AS n FROM XRef x WHERE x.SiteId NOT IN "
                          "(SELECT SiteId FROM Sites)"),
            0);
  // The same address at two sensors is two workstations, each counting
  // only its own monitor's accesses.
  for (const char *sensor : {"north", "south"}) {
    SCOPED_TRACE(sensor);
    EXPECT_EQ(value_on(uri, "SELECT count(*) AS n FROM Workstations WHERE Sensor = ?", {sensor}),
              WORKSTATIONS + 1);
    EXPECT_EQ(value_on(uri, "SELECT count(*) AS n FROM XRef x JOIN Workstations w ON "
                            "w.WorkstationId = x.WorkStationId WHERE w.Sensor = ?",
                       {sensor}),
              ACCESSES + 1);
  }
  EXPECT_EQ(value_on(uri, "SELECT count(*) AS n FROM Workstations"), 2 * (WORKSTATIONS + 1));
  EXPECT_EQ(value_on(uri, "SELECT count(*) AS n FROM Workstations w WHERE w.Hits + w.Blocked <> "
                          "(SELECT count(*) FROM XRef x WHERE x.WorkStationId = w.WorkstationId)"),
            0);

  // The sites report from the store: each site the sum over both monitors.
  // (The report's hits are every access, blocked ones included.)
  std::map<std::string, std::pair<long long, long long>> want;  // site: accesses, blocked
  for (int i = 0; i < ACCESSES; ++i) {
    auto &w = want[site_of(i)];
    w.first += 2;
    if (blocked_at(i)) w.second += 2;
  }
  want["203.0.113.250"] = {2, 0};
  child_process admin = child_process::start(
      admin_binary(), {"report", "sites", "--store", uri, "--format", "csv"}, north.inst.env());
  ASSERT_EQ(admin.wait_exit(20000), 0) << admin.output;
  std::map<std::string, std::pair<long long, long long>> got;
  std::istringstream lines(admin.output);
  std::string line;
  ASSERT_TRUE(std::getline(lines, line));
  EXPECT_EQ(line, "site,name,accesses,blocked,first,last");
  while (std::getline(lines, line)) {
    // site,name,accesses,blocked,...: the names here hold no commas.
    std::vector<std::string> cells;
    std::istringstream in(line);
    for (std::string cell; std::getline(in, cell, ',');) cells.push_back(cell);
    ASSERT_GE(cells.size(), 4u) << line;
    got[cells[0]] = {std::stoll(cells[2]), std::stoll(cells[3])};
  }
  EXPECT_EQ(got, want) << admin.output;
  if (::testing::Test::HasFailure()) ADD_FAILURE() << north.shown() << south.shown();
}

}  // namespace
