// Opening the store, the local mask row and the capability query. The
// mask and capability cases run on either store.
#include <string>

#include "store/report_counts.h"
#include "store/store_fixture.h"

namespace {

using loads_test = store_test;

// Opening a file by its folder and name: an SQLite store only.
TEST_F(loads_test, missing_or_overlong_database_path_fails_with_its_path) {
  close_database();
  ASSERT_TRUE(init_db_engine());
  EXPECT_EQ(open_database(t.install_dir.c_str(), "Missing.mdb"), 0);
  EXPECT_EQ(kw_db, nullptr);
  EXPECT_NE(log().find("Error : Unable to find or open [" + t.install_dir + "Missing.mdb]"),
            std::string::npos);

  // A path cut to 199 characters would name some other file.
  std::string dir = t.install_dir + std::string(200 - t.install_dir.size(), 'd') + "/";
  EXPECT_EQ(open_database(dir.c_str(), "KWData.mdb"), 0);
  EXPECT_EQ(kw_db, nullptr);

  EXPECT_EQ(open_database(t.install_dir.c_str(), "KWData.mdb"), 1);
  EXPECT_NE(kw_db, nullptr);
}

using local_mask_test = on_each_store<store_test>;
INSTANTIATE_TEST_SUITE_P(Stores, local_mask_test, EACH_STORE, store_kind_name);

// Without a usable adapter address there is no mask text; no row is made
// for it.
TEST_P(local_mask_test, an_empty_local_mask_adds_no_row) {
  write_mask_db("");
  write_mask_db(nullptr);
  EXPECT_EQ(q("SELECT COUNT(*) FROM IPLicMask"), 0);
  write_mask_db("198.051.100.XXX");
  write_mask_db("198.051.100.XXX");
  EXPECT_EQ(q("SELECT COUNT(*) FROM IPLicMask"), 1);
}

class capability_test : public on_each_store<store_test> {
 protected:
  void SetUp() override {
    on_each_store::SetUp();
    if (HasFatalFailure()) return;
    sql("INSERT INTO Users (Name, Password, CapabilityCode) VALUES"
        " ('admin', 'S3cret''--', 7), ('guest', 'guest', 1)");
  }
};

INSTANTIATE_TEST_SUITE_P(Stores, capability_test, EACH_STORE, store_kind_name);

TEST_P(capability_test, returns_the_code_of_the_exact_text) {
  struct query {
    const char *text;
    int expected;
  };
  const query queries[] = {
      {"S3cret'--", 7}, {"guest", 1}, {"s3cret'--", -2}, {"S3cret", -2},
      {"", -2},         {"' OR '1'='1", -2}, {"guest ", -2},
  };
  for (const query &q : queries) EXPECT_EQ(read_user_capability(q.text), q.expected) << q.text;
}

TEST_P(capability_test, never_shows_the_presented_text) {
  verbose = 1;
  testing::internal::CaptureStdout();
  EXPECT_EQ(read_user_capability("S3cret'--"), 7);
  db_fail_next(1);
  EXPECT_EQ(read_user_capability("S3cret'--"), -2);
  std::string printed = testing::internal::GetCapturedStdout();
  verbose = 0;
  EXPECT_NE(printed.find("READ_USER_CAP QUERY OK"), std::string::npos);
  EXPECT_EQ(printed.find("S3cret"), std::string::npos) << printed;
  std::string l = log();
  EXPECT_NE(l.find("Failed@read_user_capability"), std::string::npos);
  EXPECT_EQ(l.find("S3cret"), std::string::npos) << l;
}

}  // namespace

// A store made before the reports' counts and the blocked accesses' index
// gets them when the monitor opens it, one line each in err.log; a store
// that has them is left as it is, and says nothing.
using store_upgrade_test = on_each_store<store_test>;
INSTANTIATE_TEST_SUITE_P(Stores, store_upgrade_test, EACH_STORE, store_kind_name);

TEST_P(store_upgrade_test, an_older_store_gets_what_it_lacks_at_start_up) {
  const char *const added[] = {"index XRef_Blocked", "table ReportCounts",
                               "index ReportCounts_Report_DateInt", "index ReportCounts_Report_Key",
                               "table ReportCounted"};
  EXPECT_EQ(log().find("Store: added"), std::string::npos) << log();
  sql("INSERT INTO XRef (WorkStationId, SiteId, Violation, DateInt) VALUES (1, 2, 1, 20260601)");
  sql("DROP INDEX XRef_Blocked; DROP TABLE ReportCounts; DROP TABLE ReportCounted");
  store_stop();
  ASSERT_EQ(store_start(t.install_dir.c_str()), STORE_STARTED);
  const std::string first = log();
  for (const char *what : added) {
    SCOPED_TRACE(what);
    const std::string line = std::string("Store: added ") + what + " (";
    const size_t at = first.find(line);
    ASSERT_NE(at, std::string::npos) << first;
    EXPECT_EQ(first.find(line, at + 1), std::string::npos) << first;
  }
  // They are there, as the schema makes them: the counts can be made and
  // the blocked accesses are in their index.
  EXPECT_EQ(q("SELECT COUNT(*) FROM ReportCounted"), 0);
  ASSERT_EQ(report_counts_rebuild(kw_db), 1);
  EXPECT_EQ(q("SELECT Accesses FROM ReportCounted"), 1);
  EXPECT_EQ(q("SELECT Blocked FROM ReportCounts WHERE Report = 1 AND Key1 = 2"), 1);
  EXPECT_EQ(q("SELECT COUNT(*) FROM XRef WHERE Violation = 1"), 1);

  store_stop();
  ASSERT_EQ(store_start(t.install_dir.c_str()), STORE_STARTED);
  EXPECT_EQ(log(), first);
}

// A store made before the host names gets their tables, indexes and the
// access rows' column, one line each; its access rows read HostId 0, and
// the new ones hold what the schema makes them with.
TEST_P(store_upgrade_test, an_older_store_gets_the_host_names_at_start_up) {
  const char *const added[] = {"table Hosts",        "unique index Hosts_SiteId_HostName",
                               "index Hosts_HostName", "column XRef.HostId",
                               "table HostBlocks",   "unique index HostBlocks_Pattern"};
  sql("INSERT INTO XRef (WorkStationId, SiteId, Violation, DateInt) VALUES (1, 2, 0, 20260601)");
  sql("DROP TABLE Hosts; DROP TABLE HostBlocks; ALTER TABLE XRef DROP COLUMN HostId");
  store_stop();
  ASSERT_EQ(store_start(t.install_dir.c_str()), STORE_STARTED);
  const std::string first = log();
  for (const char *what : added) {
    SCOPED_TRACE(what);
    const std::string line = std::string("Store: added ") + what + " (";
    const size_t at = first.find(line);
    ASSERT_NE(at, std::string::npos) << first;
    EXPECT_EQ(first.find(line, at + 1), std::string::npos) << first;
  }
  EXPECT_EQ(q("SELECT COUNT(*) FROM XRef WHERE HostId = 0"), 1);
  sql("INSERT INTO Hosts (SiteId, HostName) VALUES (2, 'www.example.org')");
  EXPECT_EQ(q("SELECT Hits + Blocked FROM Hosts WHERE HostName = 'www.example.org'"), 0);
  // Unique as made by the schema: a second row of the same name is refused.
  sql("INSERT INTO Hosts (SiteId, HostName) VALUES (2, 'www.example.org') ON CONFLICT DO NOTHING");
  EXPECT_EQ(q("SELECT COUNT(*) FROM Hosts"), 1);
  sql("INSERT INTO HostBlocks (Pattern) VALUES ('*.example.org')");
  EXPECT_EQ(q("SELECT Level FROM HostBlocks WHERE Pattern = '*.example.org'"), 2);
  sql("INSERT INTO HostBlocks (Pattern) VALUES ('*.example.org') ON CONFLICT DO NOTHING");
  EXPECT_EQ(q("SELECT COUNT(*) FROM HostBlocks"), 1);

  store_stop();
  ASSERT_EQ(store_start(t.install_dir.c_str()), STORE_STARTED);
  EXPECT_EQ(log(), first);
}
