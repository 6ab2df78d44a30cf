// vantrel-admin init-db on a PostgreSQL URI: the schema in an empty
// database, never over tables already there, and no password in anything
// the tool prints.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pg_server.h"
#include "store/db.h"
#include "store/schema_text.h"
#include "support/monitor_process.h"

namespace {

struct admin_run {
  int status;
  std::string output;
};

admin_run run_admin(const std::vector<std::string> &args) {
  auto child = child_process::start(admin_binary(), args, {}, /*own_netns=*/false);
  int status = child.wait_exit(20000);
  return {status, child.output};
}

long long count_on(const std::string &uri, const char *sql) {
  DBENG eng = nullptr;
  DBHANDLE db = nullptr;
  long long n = -999;
  if (db_init_englog(&eng, nullptr) && db_init_db(eng, uri.c_str(), &db) &&
      db_open_table(sql, "Count failed @test", db) && !db_eof(db)) {
    int32_t v = 0;
    if (db_getint(db, "n", &v)) n = v;
  }
  db_close_db(&db);
  db_close_eng(&eng);
  return n;
}

// Every table of the schema, as many as its text makes.
long long schema_tables() {
  long long n = 0;
  const std::string text = kw_schema_pg_sql;
  for (size_t at = text.find("CREATE TABLE "); at != std::string::npos;
       at = text.find("CREATE TABLE ", at + 1))
    ++n;
  return n;
}

constexpr const char *kTables =
    "SELECT count(*) AS n FROM information_schema.tables WHERE table_schema = 'public'";

struct InitDbPgTest : ::testing::Test {
  pg_test_server &server = pg_test_server::get();
  std::string uri;
  void SetUp() override {
    ASSERT_TRUE(server.running()) << server.problem();
    uri = server.fresh_database(false);
    ASSERT_FALSE(uri.empty());
  }
};

TEST_F(InitDbPgTest, MakesTheSchemaOnceAndNeverOverTablesAlreadyThere) {
  auto r = run_admin({"init-db", uri});
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output, "Created " + uri + "\n");
  EXPECT_EQ(count_on(uri, kTables), schema_tables());
  // Rows as the monitor inserts them get their keys and defaults.
  EXPECT_EQ(count_on(uri, "SELECT count(*) AS n FROM Sites"), 0);

  auto again = run_admin({"init-db", uri});
  EXPECT_NE(again.status, 0);
  EXPECT_NE(again.output.find("already has tables; it was not changed"), std::string::npos) << again.output;
  EXPECT_EQ(count_on(uri, kTables), schema_tables());
}

TEST_F(InitDbPgTest, FailuresNameTheStoreWithoutItsPassword) {
  const std::string secret = "hunter2-secret";
  struct failure_case {
    std::string uri;
    const char *says;
  };
  const std::vector<failure_case> cases = {
      {server.uri("no_such_database", "vantrel", secret), "does not exist"},
      {"postgresql://vantrel:" + secret + "@/db?host=" + server.socket_dir() + "&port=notaport", "port"},
      {"postgresql://vantrel:" + secret + "@/db?host=" + server.socket_dir() + "&nosuchoption=1", "nosuchoption"},
  };
  for (const failure_case &c : cases) {
    auto r = run_admin({"init-db", c.uri});
    EXPECT_NE(r.status, 0) << c.uri;
    EXPECT_EQ(r.output.find(secret), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("vantrel:***@"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find(c.says), std::string::npos) << r.output;
  }
  // The tool's other commands name it the same way.
  auto r = run_admin({"--store", server.uri("x", "vantrel", secret), "words", "list"});
  EXPECT_NE(r.status, 0);
  EXPECT_EQ(r.output.find(secret), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("cannot open the store " + db_store_name(server.uri("x", "vantrel", secret))),
            std::string::npos) << r.output;
  EXPECT_NE(r.output.find("does not exist"), std::string::npos) << r.output;
}

}  // namespace
