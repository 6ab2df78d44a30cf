// Four monitors on one PostgreSQL store, their passes running side by side
// on the same sites in different orders, and a fourth monitor started in
// the middle whose start-up daily cleanup recounts the tables while the
// other three write, and one monitor's connection cut by the server in
// the middle: nothing is lost (the cut one holds its passes and stores
// them once it is connected again), every counter equals its access rows,
// and no pass was ended by a deadlock. Each monitor runs in a
// network namespace of its own; the server is this test program's own, on
// a Unix socket.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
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

constexpr int ACCESSES = 400;  // per monitor
constexpr int WORKSTATIONS = 10;
constexpr int SITES = 23;

// The i-th access of monitor k: workstations 198.51.100.20-29, sites
// 203.0.113.10-32, each monitor through the sites in an order of its own.
std::string client_of(int i) { return "198.51.100." + std::to_string(20 + i % WORKSTATIONS); }
std::string site_of(int k, int i) { return "203.0.113." + std::to_string(10 + (i * (k + 1) + 5 * k) % SITES); }

TEST(FourSensors, PassesSideBySideAndACleanupBetweenThemKeepEveryCountExact) {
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
  std::vector<std::unique_ptr<sensor_monitor>> monitors;
  // Each connection named for its monitor, to cut one.
  for (const char *name : {"north", "south", "east", "west"})
    monitors.push_back(
        std::make_unique<sensor_monitor>(name, uri + "&application_name=" + std::string(name)));
  auto shown_all = [&] {
    std::string all;
    for (auto &m : monitors) all += m->shown();
    return all;
  };
  sensor_monitor &late = *monitors[3];
  for (int k = 0; k < 3; ++k) monitors[k]->start();
  for (int k = 0; k < 3; ++k)
    ASSERT_TRUE(monitors[k]->drv->wait_for(is_command_code(DEV_READY), 15000)) << shown_all();

  // The first three write passed accesses only, so that the cleanup's
  // recount (Hits: every access row) and the increments (Hits: passed,
  // Blocked: blocked) agree on the rows it finds; the late one blocks one
  // in five.
  auto queue = [&](int k, int from, int to) {
    for (int i = from; i < to; ++i)
      monitors[k]->web(client_of(i), site_of(k, i), "/p" + std::to_string(i % 3) + ".html",
                       k == 3 && i % 5 == 3 ? 20 : 21);
  };
  for (int k = 0; k < 3; ++k) queue(k, 0, ACCESSES / 4);
  for (int waited = 0; value_on(uri, "SELECT count(*) AS n FROM XRef") < 30 && waited < 400; ++waited)
    for (int k = 0; k < 3; ++k) monitors[k]->mon->pump(10);
  ASSERT_GE(value_on(uri, "SELECT count(*) AS n FROM XRef"), 30) << shown_all();

  // The late monitor starts, and its cleanup runs, while the others go on.
  late.start();
  long long cut = 0;
  for (int from = ACCESSES / 4; from < ACCESSES; from += 20) {
    // Halfway, the server ends north's connection under it.
    if (from == ACCESSES / 2)
      cut = value_on(uri, "SELECT count(pg_terminate_backend(pid)) AS n FROM pg_stat_activity "
                          "WHERE application_name = ?",
                     {"north"});
    for (int k = 0; k < 3; ++k) queue(k, from, std::min(from + 20, ACCESSES));
    for (int k = 0; k < 3; ++k) monitors[k]->mon->pump(10);
    late.mon->pump(10);
  }
  const long long before_late = value_on(uri, "SELECT count(*) AS n FROM XRef");
  ASSERT_TRUE(late.drv->wait_for(is_command_code(DEV_READY), 15000)) << shown_all();
  EXPECT_NE(late.inst.read_file("err.log").find("Running Daily Cleanup."), std::string::npos)
      << late.shown();
  queue(3, 0, ACCESSES);

  // A last access each: once all are stored, everything before them is.
  for (auto &m : monitors) m->web("198.51.100.250", "203.0.113.250", "/marker", 21);
  const char *markers =
      "SELECT count(*) AS n FROM XRef x JOIN Sites s ON s.SiteId = x.SiteId "
      "WHERE s.SiteAddress = '203.0.113.250'";
  for (int waited = 0; value_on(uri, markers) != 4 && waited < 600; ++waited)
    for (auto &m : monitors) m->mon->pump(10);
  ASSERT_EQ(value_on(uri, markers), 4) << shown_all();
  for (auto &m : monitors) {
    m->mon->signal(SIGINT);
    EXPECT_EQ(m->mon->wait_exit(20000), 1) << m->shown();
  }
  // The others were still writing when the late one started.
  EXPECT_LT(before_late, 4 * ACCESSES);
  EXPECT_EQ(cut, 1);
  const std::string north = monitors[0]->inst.read_file("err.log");
  EXPECT_NE(north.find("Lost the connection to database"), std::string::npos) << north;
  EXPECT_NE(north.find("Passes held while the store was away are stored"), std::string::npos) << north;

  EXPECT_EQ(value_on(uri, "SELECT count(*) AS n FROM XRef"), 4 * ACCESSES + 4);
  EXPECT_EQ(value_on(uri, "SELECT count(*) AS n FROM XRef WHERE Violation <> 0"), ACCESSES / 5);
  EXPECT_EQ(value_on(uri, "SELECT count(*) AS n FROM Sites"), SITES + 1);
  // Every access row has its page, each page one row: three texts a site
  // at most, and the marker's.
  EXPECT_EQ(value_on(uri, "SELECT count(*) AS n FROM XRef x LEFT JOIN Pages p ON p.PageId = x.PageId "
                          "WHERE p.PageId IS NULL OR p.SiteId <> x.SiteId"),
            0);
  EXPECT_LE(value_on(uri, "SELECT count(*) AS n FROM Pages"), 3 * SITES + 1);
  for (const char *table : {"Sites s", "Workstations w", "Userstat u"}) {
    SCOPED_TRACE(table);
    const std::string t(table);
    const char alias = t.back();
    const std::string key = t.rfind("Sites", 0) == 0          ? "SiteId"
                            : t.rfind("Workstations", 0) == 0 ? "WorkstationId"
                                                              : "UserId";
    const std::string column = key == "WorkstationId" ? "WorkStationId" : key;
    const std::string rows = std::string("(SELECT count(*) FROM XRef x WHERE x.") + column + " = " +
                             alias + "." + key;
    const std::string a(1, alias);
    EXPECT_EQ(value_on(uri, ("SELECT count(*) AS n FROM " + t + " WHERE " + a + ".Hits + " + a +
                             ".Blocked <> " + rows + ")")
                                .c_str()),
              0);
    EXPECT_EQ(value_on(uri, ("SELECT count(*) AS n FROM " + t + " WHERE " + a + ".Blocked <> " +
                             rows + " AND x.Violation <> 0)")
                                .c_str()),
              0);
  }
  for (auto &m : monitors) {
    SCOPED_TRACE(m->sensor);
    EXPECT_EQ(value_on(uri, "SELECT count(*) AS n FROM XRef x JOIN Workstations w ON "
                            "w.WorkstationId = x.WorkStationId WHERE w.Sensor = ?",
                       {m->sensor}),
              ACCESSES + 1);
    const std::string log = m->inst.read_file("err.log");
    EXPECT_EQ(log.find("deadlock detected"), std::string::npos) << log;
    EXPECT_EQ(log.find("lost"), std::string::npos) << log;
  }
  if (::testing::Test::HasFailure()) ADD_FAILURE() << shown_all();
}

}  // namespace
