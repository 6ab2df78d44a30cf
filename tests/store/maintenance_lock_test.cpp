// The nightly maintenance on a store shared by several monitors: while
// another monitor holds it, this one skips it and says so; afterwards the
// lock is free again for the next night.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <string>

#include "base/logs.h"
#include "pg_server.h"
#include "store/store.h"
#include "support/temp_install.h"
#include "tracking/maintenance.h"

namespace {

constexpr const char *kKey = "6219000847889419860";  // the store's maintenance lock

struct MaintenanceLockTest : ::testing::Test {
  temp_install t{false};
  std::string uri;
  PGconn *other = nullptr;  // another monitor's connection

  void SetUp() override {
    pg_test_server &server = pg_test_server::get();
    ASSERT_TRUE(server.running()) << server.problem();
    uri = server.fresh_database(true);
    ASSERT_FALSE(uri.empty());
    err_log = logit_init((t.install_dir + "err.log").c_str(), 1);
    store_set_uri(uri.c_str());
    ASSERT_EQ(store_start(t.install_dir.c_str()), STORE_STARTED) << t.read_file("err.log");
    other = PQconnectdb(uri.c_str());
    ASSERT_EQ(PQstatus(other), CONNECTION_OK);
  }
  void TearDown() override {
    PQfinish(other);
    store_stop();
    store_set_uri(nullptr);
    logit_close(&err_log);
  }

  std::string other_says(const std::string &sql) {
    PGresult *r = PQexec(other, sql.c_str());
    std::string v = PQntuples(r) > 0 ? PQgetvalue(r, 0, 0) : "<none>";
    PQclear(r);
    return v;
  }
  long long old_xref_rows() {
    int32_t n = -1;
    if (db_open_table("SELECT count(*) AS n FROM XRef WHERE DateInt = ?", "Count failed @test", kw_db,
                      {19990101}) && !db_eof(kw_db))
      db_getint(kw_db, "n", &n);
    db_close_table(kw_db);
    return n;
  }
};

TEST_F(MaintenanceLockTest, OneMonitorAtATimeAndTheOthersSaySoInTheLog) {
  ASSERT_EQ(db_exec_query("INSERT INTO XRef (DateInt) VALUES (?)", "Insert failed @test", kw_db, {19990101}), 1);
  ASSERT_EQ(other_says(std::string("SELECT pg_try_advisory_lock(") + kKey + ")"), "t");

  EXPECT_EQ(daily_cleanup(), 1);
  std::string log = t.read_file("err.log");
  EXPECT_NE(log.find("Daily Cleanup skipped: another monitor is running it on this store."), std::string::npos)
      << log;
  EXPECT_EQ(log.find("Running Daily Cleanup."), std::string::npos) << log;
  EXPECT_EQ(old_xref_rows(), 1);

  ASSERT_EQ(other_says(std::string("SELECT pg_advisory_unlock(") + kKey + ")"), "t");
  EXPECT_EQ(daily_cleanup(), 1);
  log = t.read_file("err.log");
  EXPECT_NE(log.find("Running Daily Cleanup."), std::string::npos) << log;
  EXPECT_EQ(old_xref_rows(), 0);
  // This monitor let go of it when done.
  EXPECT_EQ(other_says(std::string("SELECT pg_try_advisory_lock(") + kKey + ")"), "t");
}

}  // namespace
