// vantrel-admin init-db: a new store from the built-in schema, never over
// an existing file, usage errors apart from failures.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "store/db.h"
#include "support/monitor_process.h"
#include "support/temp_install.h"

namespace fs = std::filesystem;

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

struct AdminTest : ::testing::Test {
  temp_install inst{false};
  std::string path = inst.root + "/new.mdb";
};

TEST_F(AdminTest, InitDbMakesEveryTable) {
  auto r = run_admin({"init-db", path});
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output, "Created " + path + "\n");

  inst.db_path = path;
  for (const char *table : {"Sites", "Workstations", "Proxys", "Users", "Userstat", "Pages", "XRef",
                            "Days", "GroupMask", "GroupXRef", "IPLicMask", "KeyWords", "Parameter",
                            "VolStats", "DayAccount", "SurfTime", "RULES", "ToDo", "Event", "Action"}) {
    EXPECT_EQ(inst.query_int(std::string("SELECT count(*) FROM sqlite_master WHERE type = 'table' "
                                         "AND name = '") + table + "'"),
              1)
        << table;
  }
  struct stat st{};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0077, 0u) << "the store is readable by its owner only";

  // The library accepts the new file.
  DBENG eng = nullptr;
  DBHANDLE db = nullptr;
  ASSERT_TRUE(db_init_englog(&eng, nullptr));
  EXPECT_TRUE(db_init_db(eng, path.c_str(), &db));
  db_close_db(&db);
  db_close_eng(&eng);
}

TEST_F(AdminTest, RowsInsertedAsTheServiceDoesStartProtectedWithZeroCounts) {
  ASSERT_EQ(run_admin({"init-db", path}).status, 0);
  inst.db_path = path;
  inst.sql(
      "INSERT INTO Sites (SiteAddress,SiteName,UsageLevel,MonitorLevel,FirstDate,DateInt,FirstTime,"
      "TimeInt,Proxy) VALUES ('203.0.113.4','four.example',1,1,20240101,20240101,101010,101010,0);"
      "INSERT INTO WorkStations (WorkStationAddress,WorkStationMacAddress,WorkStationName,MonitorLevel,"
      "UsageLevel,FirstDate,DateInt,FirstTime,TimeInt,LType,Proxy) VALUES ('198.51.100.20',"
      "'0a0b0c0d0e0f','ws.example',1,2,20240101,20240101,101010,101010,'L',0);"
      "INSERT INTO Event (RuleID,UserId,EventType,Description,ObjType,ObjID,TValue,DateInt,TimeInt) "
      "VALUES (1,0,2,'d',3,1,5.0,20240101,101010);");
  EXPECT_EQ(inst.query_int("SELECT Protect FROM Sites"), 1);
  EXPECT_EQ(inst.query_int("SELECT Protect FROM Workstations"), 1);
  EXPECT_EQ(inst.query_int("SELECT Hits + Blocked + BlockedDate FROM Sites"), 0);
  EXPECT_EQ(inst.query_int("SELECT Hits + Blocked + Forcelog FROM Workstations"), 0);
  EXPECT_EQ(inst.query_int("SELECT typeof(Hits) = 'integer' FROM Sites"), 1);
  EXPECT_EQ(inst.query_int("SELECT \"Delete\" FROM Event"), 0);
  EXPECT_EQ(inst.query_int("SELECT SiteId FROM Sites WHERE SiteAddress = '203.0.113.4'"), 1)
      << "keys are assigned by the database";
  EXPECT_EQ(inst.query_int("SELECT count(*) FROM Sites WHERE SiteName = 'FOUR.EXAMPLE'"), 0)
      << "texts compare exactly";
}

TEST_F(AdminTest, SecondInitDbFailsAndLeavesTheFileUnchanged) {
  ASSERT_EQ(run_admin({"init-db", path}).status, 0);
  inst.db_path = path;
  inst.sql("INSERT INTO Parameter (Parameter,Value) VALUES ('WORKMODE','IN');");
  const std::string before = read_whole_file(path);

  auto r = run_admin({"init-db", path});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.output.find("already exists"), std::string::npos) << r.output;
  EXPECT_EQ(read_whole_file(path), before);
  EXPECT_EQ(inst.query_text("SELECT Value FROM Parameter WHERE Parameter = 'WORKMODE'"), "IN");

  // Any existing file is refused, a database or not.
  const std::string other = inst.root + "/notes.txt";
  write_whole_file(other, "keep me\n");
  EXPECT_EQ(run_admin({"init-db", other}).status, 1);
  EXPECT_EQ(read_whole_file(other), "keep me\n");
}

TEST_F(AdminTest, FailureToCreateLeavesNothing) {
  const std::string nowhere = inst.root + "/no/such/dir/new.mdb";
  auto r = run_admin({"init-db", nowhere});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.output.find("cannot create"), std::string::npos) << r.output;
  EXPECT_FALSE(fs::exists(inst.root + "/no"));
}

TEST_F(AdminTest, BadCommandLinesShowUsageAndExit2) {
  const std::vector<std::vector<std::string>> lines = {
      {}, {"init-db"}, {"init-db", path, "extra"}, {"no-such-command", path}, {"INIT-DB", path}};
  for (const auto &args : lines) {
    std::string shown;
    for (const auto &a : args) shown += a + " ";
    SCOPED_TRACE(shown);
    auto r = run_admin(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.output.find("usage: vantrel-admin"), std::string::npos) << r.output;
    EXPECT_FALSE(fs::exists(path));
  }
  auto help = run_admin({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.output.find("init-db"), std::string::npos);
}

}  // namespace
