// vantrel-admin with IPv6 addresses: every text form of one names the row
// of its RFC 5952 form, as the store holds it (the IPv4 forms as before);
// texts that are no address are refused before anything is opened; the
// reports' filters and the policy commands find and write IPv6 rows on
// both stores.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <mqueue.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "admin_test_stores.h"
#include "support/monitor_process.h"
#include "support/running_monitor.h"
#include "support/temp_install.h"

namespace {

using json = nlohmann::json;

struct bad_text {
  const char *text;
  const char *why;   // what is wrong with it, for the trace
  const char *slip = nullptr;  // what the line adds about it
};

// Texts an operator might take for an address, none of them one.
const bad_text BAD_TEXTS[] = {
    {"2001:db8::5%eth0", "a zone", ": a zone (from the %) names an interface, not an address"},
    {"fe80::1%25eth0", "a zone, percent-encoded", ": a zone"},
    {"2001:db8::/32", "a prefix length", ": a prefix length makes it a network"},
    {"[2001:db8::5]", "brackets", ": leave out the brackets"},
    {"2001:db8:::5", "three colons"},
    {"2001:db8::5::1", "two runs"},
    {"1:2:3:4:5:6:7:8:9", "nine groups"},
    {"1:2:3:4:5:6:7", "seven groups, no run"},
    {"2001:db8::12345", "a group of five digits"},
    {"2001:db8::g", "no hex digit"},
    {" 2001:db8::5", "a leading blank"},
    {"2001:db8::5 ", "a trailing blank"},
    {"2001:db8::1.2.3", "a short quad at the end"},
    {"::1.2.3.4:5", "a quad not at the end"},
    {":", "a colon alone"},
};

TEST(admin_ipv6_line, TextsThatAreNoAddressAreRefusedInOneLineAndNothingIsOpened) {
  temp_install t;
  const std::string before = read_whole_file(t.db_path);
  const std::vector<std::vector<std::string>> commands = {
      {"site", "block"},       {"site", "open"},         {"site", "nomon"},
      {"site", "monitor"},     {"workstation", "restrict"}, {"workstation", "open"},
      {"report", "sites", "--site"}, {"report", "sites", "--workstation"}};
  for (const bad_text &b : BAD_TEXTS)
    for (const std::vector<std::string> &c : commands) {
      std::vector<std::string> args = c;
      args.push_back(b.text);
      SCOPED_TRACE(std::string(b.why) + ": " + args[0] + " " + args[1] + " [" + b.text + "]");
      const run_result r = run_admin(t, args);
      EXPECT_EQ(r.code, 2) << r.output;
      ASSERT_EQ(std::count(r.output.begin(), r.output.end(), '\n'), 1) << r.output;
      const std::string name = args.size() == 4 ? args[2] : "ADDRESS";
      EXPECT_TRUE(has(r.output, name + " '" + b.text +
                                    "' is not a dotted IPv4 address or an IPv6 address"))
          << r.output;
      if (b.slip)
        EXPECT_TRUE(has(r.output, std::string("2001:db8::5)") + b.slip)) << r.output;
      else
        EXPECT_FALSE(has(r.output, "2001:db8::5): ")) << r.output;
    }
  EXPECT_EQ(read_whole_file(t.db_path), before);
  EXPECT_FALSE(std::filesystem::exists(t.db_path + "-wal")) << "a bad line opened the store";
}

// A store with one IPv4 and one IPv6 site and workstation, and accesses of
// each pair.
class admin_ipv6_report : public ::testing::TestWithParam<store_kind> {
 protected:
  temp_install t;
  test_store s;

  void SetUp() override {
    ASSERT_TRUE(s.make(t, GetParam()));
    s.script(
        "INSERT INTO Sites (SiteId, SiteAddress, SiteName) VALUES (1, '203.0.113.5', 'five'), "
        "(2, '2001:db8::5', 'v6.example.test'), (3, '2001:db8::1:0:0:5', 'other');"
        "INSERT INTO Workstations (WorkstationId, WorkstationAddress, WorkstationName) VALUES "
        "(1, '198.51.100.7', 'pc7'), (2, '2001:db8::7', 'pc7v6');"
        "INSERT INTO XRef (WorkStationId, SiteId, PageId, UserId, Violation, DateInt, TimeInt) "
        "VALUES (1, 1, 0, 0, 0, 20260601, 80000), (2, 2, 0, 0, 0, 20260601, 80100), "
        "(2, 2, 0, 0, 1, 20260601, 80200), (1, 2, 0, 0, 0, 20260601, 80300), "
        "(2, 3, 0, 0, 0, 20260601, 80400), (2, 1, 0, 0, 0, 20260601, 80500)");
  }

  json report_json(std::vector<std::string> args) {
    args.insert(args.begin(), "report");
    args.insert(args.end(), {"--format", "json"});
    std::vector<std::string> env = t.env();
    env.push_back("VANTREL_STORE=");
    child_process c = child_process::start(admin_binary(), args, env);
    const int code = c.wait_exit(20000);
    EXPECT_EQ(code, 0) << c.output;
    return code == 0 ? json::parse(c.output) : json::array();
  }
};

INSTANTIATE_TEST_SUITE_P(Stores, admin_ipv6_report,
                         ::testing::Values(store_kind::sqlite, store_kind::postgres),
                         store_kind_name);

TEST_P(admin_ipv6_report, EveryFormOfAnAddressFiltersTheRowsOfItsStoredText) {
  struct filter_case {
    const char *option;
    const char *text;
    const char *report;
    const char *first;  // the first row's address
    long long accesses;  // of the first row
    size_t rows;
  };
  const filter_case cases[] = {
      // One IPv6 site in its forms: the stored one, capitals, zeros written
      // out, the run elsewhere, a dotted tail.
      {"--site", "2001:db8::5", "workstations", "2001:db8::7", 2, 2},
      {"--site", "2001:DB8::5", "workstations", "2001:db8::7", 2, 2},
      {"--site", "2001:0db8:0000:0000:0000:0000:0000:0005", "workstations", "2001:db8::7", 2, 2},
      {"--site", "2001:db8:0:0::5", "workstations", "2001:db8::7", 2, 2},
      {"--site", "2001:db8::0.0.0.5", "workstations", "2001:db8::7", 2, 2},
      // The other site, whose text differs by a run of zeros.
      {"--site", "2001:db8:0:0:1::5", "workstations", "2001:db8::7", 1, 1},
      // The IPv6 workstation's sites: both IPv6 ones and the IPv4 one.
      {"--workstation", "2001:DB8:0:0:0:0:0:7", "sites", "2001:db8::5", 2, 3},
      // IPv4 as before, leading zeros and the mapped form naming the row.
      {"--site", "203.000.113.005", "workstations", "198.51.100.7", 1, 2},
      {"--site", "::ffff:203.0.113.5", "workstations", "198.51.100.7", 1, 2},
      {"--workstation", "198.51.100.7", "sites", "203.0.113.5", 1, 2},
      // An address without a row counts nothing.
      {"--site", "2001:db8::6", "workstations", "", 0, 0},
  };
  for (const filter_case &c : cases) {
    SCOPED_TRACE(std::string(c.option) + " " + c.text);
    const json rows = report_json({c.report, c.option, c.text});
    ASSERT_EQ(rows.size(), c.rows) << rows.dump();
    if (!c.rows) continue;
    const char *column = std::string(c.report) == "sites" ? "site" : "workstation";
    EXPECT_EQ(rows[0][column], c.first) << rows.dump();
    EXPECT_EQ(rows[0]["accesses"], c.accesses) << rows.dump();
  }
}

TEST_P(admin_ipv6_report, RowsShowTheAddressesAsStoredInEveryForm) {
  const json rows = report_json({"sites"});
  ASSERT_EQ(rows.size(), 3u) << rows.dump();
  EXPECT_EQ(rows[0]["site"], "2001:db8::5");
  EXPECT_EQ(rows[0]["accesses"], 3);

  std::vector<std::string> env = t.env();
  env.push_back("VANTREL_STORE=");
  child_process csv =
      child_process::start(admin_binary(), {"report", "blocked", "--format", "csv"}, env);
  ASSERT_EQ(csv.wait_exit(20000), 0) << csv.output;
  EXPECT_EQ(csv.output,
            "workstation,site,name,blocked,first,last\n"
            "2001:db8::7,2001:db8::5,v6.example.test,1,2026-06-01 08:02:00,2026-06-01 08:02:00\n");
  child_process table = child_process::start(admin_binary(), {"report", "workstations"}, env);
  ASSERT_EQ(table.wait_exit(20000), 0) << table.output;
  EXPECT_TRUE(has(table.output, "2001:db8::7")) << table.output;
  EXPECT_TRUE(has(table.output, "198.51.100.7")) << table.output;
}

std::string console_binary() { return std::string(VANTREL_BIN_DIR) + "/vantrel-console"; }

bool queue_exists(const temp_install &t) {
  const mqd_t q = mq_open(("/" + t.mq_prefix + "KWMONCMDQ").c_str(), O_RDONLY | O_NONBLOCK);
  if (q == static_cast<mqd_t>(-1)) return false;
  mq_close(q);
  return true;
}

// The policy commands through a running monitor, on both stores.
class admin_ipv6_policy : public running_monitor_test,
                          public ::testing::WithParamInterface<store_kind> {
 protected:
  test_store s;

  void SetUp() override {
    running_monitor_test::SetUp();
    ASSERT_TRUE(s.make(t, GetParam()));
  }

  void start_monitor() {
    start();
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!queue_exists(t) && std::chrono::steady_clock::now() < end) mon->pump(20);
    ASSERT_TRUE(queue_exists(t)) << "the monitor made no command queue";
  }

  run_result admin(const std::vector<std::string> &args) { return run_program(t, admin_binary(), args, ""); }

  long long q(const std::string &query) override { return s.query_int(query); }
};

INSTANTIATE_TEST_SUITE_P(Stores, admin_ipv6_policy,
                         ::testing::Values(store_kind::sqlite, store_kind::postgres),
                         store_kind_name);

TEST_P(admin_ipv6_policy, ASiteIsBlockedAndOpenedByAnyFormOfItsAddress) {
  // An IPv4 report mask: it must place no IPv6 site.
  s.sql("INSERT INTO GroupMask (GroupMask, GroupId, GroupType, Control) VALUES "
        "('XXX.XXX.XXX.XXX', 21, 4, 0)");
  start_monitor();
  run_result r = admin({"site", "block", "2001:DB8:0:0::5"});
  ASSERT_EQ(r.code, 0) << r.output;
  EXPECT_TRUE(has(r.output, "site 2001:db8::5 blocked")) << r.output;
  EXPECT_TRUE(has(r.output, "added as a site")) << r.output;
  EXPECT_EQ(q("SELECT COUNT(*) FROM Sites"), 1);
  EXPECT_EQ(q("SELECT UsageLevel FROM Sites WHERE SiteAddress = '2001:db8::5'"), 2);
  EXPECT_EQ(s.query_text("SELECT SiteName FROM Sites WHERE SiteAddress = '2001:db8::5'"),
            "2001:db8::5");
  const std::string id =
      std::to_string(q("SELECT SiteId FROM Sites WHERE SiteAddress = '2001:db8::5'"));
  EXPECT_EQ(q("SELECT GroupId FROM GroupXRef WHERE GroupType = 2 AND AddressId = " + id), 6);
  EXPECT_EQ(q("SELECT COUNT(*) FROM GroupXRef WHERE GroupType = 4 AND AddressId = " + id), 0)
      << "an IPv4 mask placed an IPv6 site";

  r = admin({"site", "open", "2001:db8:0000::0005"});
  ASSERT_EQ(r.code, 0) << r.output;
  EXPECT_TRUE(has(r.output, "site 2001:db8::5 opened")) << r.output;
  EXPECT_EQ(q("SELECT UsageLevel FROM Sites WHERE SiteAddress = '2001:db8::5'"), 1);
  EXPECT_EQ(q("SELECT COUNT(*) FROM Sites"), 1) << "a second form made a second row";
}

TEST_P(admin_ipv6_policy, AWorkstationIsRestrictedAndOpenedByAnyFormOfItsAddress) {
  // The row a monitor of this host made: on a shared store it carries the
  // monitor's Sensor (the host's name here, the registry naming none).
  char host[256] = "";
  gethostname(host, sizeof host - 1);
  s.sql("INSERT INTO Workstations (WorkstationId, WorkstationAddress, UsageLevel, Sensor, DateInt) "
        "VALUES (5, '2001:db8::7', 2, ?, ?)",
        {s.postgres() ? std::string(host) : std::string(), today_int()});
  s.sql("INSERT INTO GroupXRef (GroupId, AddressId, GroupType) VALUES (1, 5, 1)");
  start_monitor();
  const std::string usage = "SELECT UsageLevel FROM Workstations WHERE WorkstationId = 5";
  const std::string group = "SELECT GroupId FROM GroupXRef WHERE GroupType = 1 AND AddressId = 5";

  run_result r = admin({"workstation", "restrict", "2001:0DB8::0:7"});
  ASSERT_EQ(r.code, 0) << r.output;
  EXPECT_TRUE(has(r.output, "workstation 2001:db8::7 restricted")) << r.output;
  EXPECT_EQ(q(usage), 1);
  EXPECT_EQ(q(group), 2);

  r = admin({"workstation", "open", "2001:db8::7"});
  ASSERT_EQ(r.code, 0) << r.output;
  EXPECT_EQ(q(usage), 2);
  EXPECT_EQ(q(group), 1);

  r = admin({"workstation", "restrict", "2001:db8::8"});
  EXPECT_EQ(r.code, 1) << r.output;
  EXPECT_TRUE(has(r.output, "no workstation 2001:db8::8 in the store")) << r.output;
}

// The console's commands take the same texts, sent as the store's.
TEST_P(admin_ipv6_policy, TheConsoleSendsTheStoredTextOfAnIPv6Site) {
  start_monitor();
  s.sql("INSERT INTO Sites (SiteId, SiteAddress, SiteName, DateInt) VALUES "
        "(9, '2001:db8::9', 'nine', ?)",
        {today_int()});
  s.sql("INSERT INTO GroupXRef (GroupId, AddressId, GroupType) VALUES (5, 9, 2)");
  const run_result r =
      run_program(t, console_binary(), {"--queue", "block", "2001:DB8:0::9"}, "");
  ASSERT_EQ(r.code, 0) << r.output;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (q("SELECT UsageLevel FROM Sites WHERE SiteId = 9") != 2 &&
         std::chrono::steady_clock::now() < end)
    mon->pump(20);
  EXPECT_EQ(q("SELECT UsageLevel FROM Sites WHERE SiteId = 9"), 2)
      << "the monitor got no text naming the row";
}

}  // namespace
