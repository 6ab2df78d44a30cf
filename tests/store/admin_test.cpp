// vantrel-admin init-db: a new store from the built-in schema, never over
// an existing file, usage errors apart from failures.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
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

// Every table and column the monitor's statements name, with the type it
// reads or writes: 'i' integer, 't' text, 'r' real. Names as the monitor
// spells them; SQLite matches them in any letter case.
struct expected_table {
  const char *table;
  std::vector<std::pair<const char *, char>> columns;
};

const std::vector<expected_table> &expected_schema() {
  static const std::vector<expected_table> tables = {
      {"Sites",
       {{"SiteId", 'i'}, {"SiteAddress", 't'}, {"SiteName", 't'}, {"UsageLevel", 'i'},
        {"MonitorLevel", 'i'}, {"BlockedDate", 'i'}, {"Hits", 'i'}, {"Blocked", 'i'},
        {"FirstDate", 'i'}, {"FirstTime", 'i'}, {"DateInt", 'i'}, {"TimeInt", 'i'},
        {"Proxy", 'i'}, {"Protect", 'i'}}},
      {"Workstations",
       {{"WorkstationId", 'i'}, {"WorkstationAddress", 't'}, {"WorkStationMacAddress", 't'},
        {"WorkstationName", 't'}, {"UsageLevel", 'i'}, {"MonitorLevel", 'i'}, {"Forcelog", 'i'},
        {"Proxy", 'i'}, {"LType", 't'}, {"Hits", 'i'}, {"Blocked", 'i'}, {"FirstDate", 'i'},
        {"FirstTime", 'i'}, {"DateInt", 'i'}, {"TimeInt", 'i'}, {"Protect", 'i'}}},
      {"Proxys",
       {{"ProxId", 'i'}, {"ProxAddress", 't'}, {"ProxName", 't'}, {"UsageLevel", 'i'},
        {"MonitorLevel", 'i'}, {"Hits", 'i'}, {"Blocked", 'i'}, {"FirstDate", 'i'},
        {"FirstTime", 'i'}, {"DateInt", 'i'}, {"TimeInt", 'i'}, {"Proxy", 'i'}}},
      {"Users",
       {{"UserId", 'i'}, {"Name", 't'}, {"Password", 't'}, {"CapabilityCode", 'i'},
        {"SetupType", 'i'}, {"FirstLogDate", 'i'}, {"LastLogDate", 'i'}}},
      {"Userstat",
       {{"UserId", 'i'}, {"Hits", 'i'}, {"Blocked", 'i'}, {"FirstDate", 'i'}, {"FirstTime", 'i'},
        {"DateInt", 'i'}, {"TimeInt", 'i'}}},
      {"Pages", {{"PageId", 'i'}, {"SiteId", 'i'}, {"PageTitle", 't'}, {"DateInt", 'i'}}},
      {"XRef",
       {{"ID", 'i'}, {"WorkStationId", 'i'}, {"SiteId", 'i'}, {"PageId", 'i'}, {"UserId", 'i'},
        {"ProxyId", 'i'}, {"Violation", 'i'}, {"DateInt", 'i'}, {"TimeInt", 'i'}}},
      {"Days", {{"DayDate", 'i'}, {"Violation", 'i'}, {"Access", 'i'}}},
      {"GroupMask", {{"GroupMask", 't'}, {"GroupId", 'i'}, {"GroupType", 'i'}, {"Control", 'i'}}},
      {"GroupXRef", {{"GroupId", 'i'}, {"AddressId", 'i'}, {"GroupType", 'i'}}},
      {"IPLicMask", {{"Mask", 't'}, {"Type", 'i'}}},
      {"KeyWords", {{"KeyWordGroup", 't'}, {"KeyWord", 't'}}},
      {"Parameter", {{"Parameter", 't'}, {"Value", 't'}}},
      {"VolStats",
       {{"When", 't'}, {"DateInt", 'i'}, {"TimeInt", 'i'}, {"TotalPkts", 'i'},
        {"TotalBytes", 'i'}, {"IPPkts", 'i'}, {"IPBytes", 'i'}, {"WWWPkts", 'i'},
        {"WWWBytes", 'i'}, {"FtpPkts", 'i'}, {"FtpBytes", 'i'}, {"TelnetPkts", 'i'},
        {"TelnetBytes", 'i'}, {"GopherPkts", 'i'}, {"GopherBytes", 'i'}}},
      {"DayAccount",
       {{"RecId", 'i'}, {"DateInt", 'i'}, {"TimeInt", 'i'}, {"ApplicationID", 'i'},
        {"Port", 'i'}, {"WorkstationID", 'i'}, {"UserID", 'i'}, {"SiteID", 'i'},
        {"Frames", 'i'}, {"Bytes", 'i'}}},
      {"SurfTime",
       {{"RecId", 'i'}, {"DateInt", 'i'}, {"TimeInt", 'i'}, {"WorkstationID", 'i'},
        {"UserID", 'i'}, {"Transactions", 'r'}, {"Sum", 'r'}, {"SOS", 'r'}}},
      {"RULES",
       {{"RuleID", 'i'}, {"EventType", 'i'}, {"UserId", 'i'}, {"ObjType", 'i'}, {"ObjID", 'i'},
        {"Freq", 'i'}, {"Thresh", 'i'}, {"Fired", 'i'}, {"Trans", 'r'}, {"Sum", 'r'},
        {"SOS", 'r'}, {"Descript", 't'}, {"DateInt", 'i'}, {"TimeInt", 'i'}}},
      {"ToDo", {{"ToDoID", 'i'}, {"RuleID", 'i'}, {"FunctionID", 'i'}, {"ObjID", 'i'}}},
      {"Event",
       {{"EventId", 'i'}, {"RuleID", 'i'}, {"UserId", 'i'}, {"EventType", 'i'},
        {"Description", 't'}, {"ObjType", 'i'}, {"ObjID", 'i'}, {"TValue", 'r'},
        {"DateInt", 'i'}, {"TimeInt", 'i'}, {"Delete", 'i'}}},
      {"Action",
       {{"ActionId", 'i'}, {"EventId", 'i'}, {"ActionType", 'i'}, {"ObjID", 'i'},
        {"Description", 't'}}},
  };
  return tables;
}

std::string lower(std::string s) {
  for (char &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The type affinity SQLite gives a declared column type, as one letter.
char affinity(std::string declared) {
  for (char &c : declared) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (declared.find("INT") != std::string::npos) return 'i';
  if (declared.find("CHAR") != std::string::npos || declared.find("CLOB") != std::string::npos ||
      declared.find("TEXT") != std::string::npos)
    return 't';
  if (declared.find("REAL") != std::string::npos || declared.find("FLOA") != std::string::npos ||
      declared.find("DOUB") != std::string::npos)
    return 'r';
  return '?';
}

// The columns of a table as lower-case name -> affinity.
std::map<std::string, char> columns_of(const temp_install &inst, const std::string &table) {
  std::map<std::string, char> out;
  std::string all = inst.query_text(
      "SELECT group_concat(name || char(1) || type, char(2)) FROM pragma_table_info('" + table +
      "')");
  if (all == "<null>" || all == "<none>") return out;
  size_t at = 0;
  while (at <= all.size()) {
    size_t end = all.find('\2', at);
    if (end == std::string::npos) end = all.size();
    std::string item = all.substr(at, end - at);
    size_t sep = item.find('\1');
    if (sep != std::string::npos) out[lower(item.substr(0, sep))] = affinity(item.substr(sep + 1));
    at = end + 1;
  }
  return out;
}

TEST_F(AdminTest, InitDbMakesEveryColumnWithItsType) {
  ASSERT_EQ(run_admin({"init-db", path}).status, 0);
  inst.db_path = path;
  for (const auto &t : expected_schema()) {
    SCOPED_TRACE(t.table);
    const auto have = columns_of(inst, t.table);
    ASSERT_FALSE(have.empty()) << "no table " << t.table;
    for (const auto &[column, type] : t.columns) {
      auto found = have.find(lower(column));
      if (found == have.end()) {
        ADD_FAILURE() << "no column " << t.table << "." << column;
        continue;
      }
      EXPECT_EQ(found->second, type) << t.table << "." << column;
    }
  }
}

// A key the database assigns is never handed out twice: a row that took
// the highest key and was deleted leaves its key unused, so old XRef,
// GroupXRef, ToDo or Action rows can never point at a newcomer. (XRef's
// own key is referred to by nothing and may be reused.)
TEST_F(AdminTest, DeletedHighestKeyIsNeverReused) {
  ASSERT_EQ(run_admin({"init-db", path}).status, 0);
  inst.db_path = path;
  const std::pair<const char *, const char *> keyed[] = {
      {"Sites", "SiteId"},     {"Workstations", "WorkstationId"}, {"Proxys", "ProxId"},
      {"Users", "UserId"},     {"Pages", "PageId"},               {"DayAccount", "RecId"},
      {"SurfTime", "RecId"},   {"RULES", "RuleID"},               {"ToDo", "ToDoID"},
      {"Event", "EventId"},    {"Action", "ActionId"}};
  for (const auto &[table, key] : keyed) {
    SCOPED_TRACE(table);
    const std::string t = table, k = key;
    inst.sql("INSERT INTO " + t + " DEFAULT VALUES; INSERT INTO " + t + " DEFAULT VALUES;");
    ASSERT_EQ(inst.query_int("SELECT max(" + k + ") FROM " + t), 2);
    inst.sql("DELETE FROM " + t + " WHERE " + k + " = 2; INSERT INTO " + t + " DEFAULT VALUES;");
    EXPECT_EQ(inst.query_int("SELECT max(" + k + ") FROM " + t), 3);
    EXPECT_EQ(inst.query_int("SELECT count(*) FROM " + t), 2);
  }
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
