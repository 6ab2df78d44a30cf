// vantrel-admin against a running `vantrel-monitor -debug` fed by a
// scripted driver: each command's effect in the store's rows, in the
// monitor's caches (seen through the accesses that follow) and in the
// packets the driver receives. The store is the installation's own,
// found through the registry as on a real host: its file, or (for the
// policy edits, on both stores) a PostgreSQL database its "Store" names,
// which the monitor and the tool both use.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <mqueue.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "admin_test_stores.h"
#include "device/channel.h"
#include "support/monitor_process.h"
#include "support/other_account.h"
#include "support/running_monitor.h"
#include "support/scripted_driver.h"
#include "support/temp_install.h"

namespace {

using json = nlohmann::json;

// A program with its standard input read from a file (never a terminal).
run_result run_with_input(const temp_install &t, const std::string &program,
                          const std::string &input, const std::vector<std::string> &args) {
  return run_program(t, program, args, input);
}

std::string console_binary() { return std::string(VANTREL_BIN_DIR) + "/vantrel-console"; }

bool queue_exists(const temp_install &t) {
  const mqd_t q = mq_open(("/" + t.mq_prefix + "KWMONCMDQ").c_str(), O_RDONLY | O_NONBLOCK);
  if (q == static_cast<mqd_t>(-1)) return false;
  mq_close(q);
  return true;
}

class admin_monitor : public running_monitor_test {
 protected:
  test_store s;

  // The store the test runs on; the file, unless a parameter says.
  virtual store_kind kind() const { return store_kind::sqlite; }

  void SetUp() override {
    running_monitor_test::SetUp();
    ASSERT_TRUE(s.make(t, kind()));
  }

  // The monitor makes its command queue at the end of its first pass,
  // a moment after it tells the driver it is ready.
  void start_monitor() {
    start();
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!queue_exists(t) && std::chrono::steady_clock::now() < end) mon->pump(20);
    ASSERT_TRUE(queue_exists(t)) << "the monitor made no command queue";
  }

  run_result admin(const std::vector<std::string> &args) {
    return run_with_input(t, admin_binary(), "", args);
  }

  // The store's rows, on either store.
  long long q(const std::string &query) override { return s.query_int(query); }

  // Sites dated today: the start-up's trim removes sites without recent
  // use. Each gets its control group row (5, open).
  void add_site(int id, const std::string &address, int usage = 1, int monitor = 1) {
    s.sql("INSERT INTO Sites (SiteId, SiteAddress, SiteName, UsageLevel, MonitorLevel, DateInt) "
          "VALUES (?, ?, ?, ?, ?, ?)",
          {id, address, "site" + std::to_string(id), usage, monitor, today_int()});
    s.sql("INSERT INTO GroupXRef (GroupId, AddressId, GroupType) VALUES (?, ?, 2)",
          {monitor == 0 ? 7 : usage >= 2 ? 6 : 5, id});
  }

  long long site_value(const std::string &column, const std::string &address) {
    return q("SELECT " + column + " FROM Sites WHERE SiteAddress = '" + address + "'");
  }

  // The (code, value) of the address records the driver got for address.
  std::vector<std::pair<uint16_t, uint16_t>> address_records(const std::string &address) {
    std::vector<std::pair<uint16_t, uint16_t>> out;
    for (const driver_packet &p : drv->packets())
      if (is_address(p) && address_ip(p) == address)
        out.emplace_back(address_code(p), address_value(p));
    return out;
  }

  bool driver_got(uint16_t code, const std::string &address, int timeout_ms = 5000) {
    return drv->wait_for(
        [&](const driver_packet &p) {
          return is_address_code(code)(p) && address_ip(p) == address;
        },
        timeout_ms);
  }

  size_t xref_rows(const std::string &site) {
    return static_cast<size_t>(q("SELECT COUNT(*) FROM XRef x JOIN Sites s ON s.SiteId = "
                                 "x.SiteId WHERE s.SiteAddress = '" + site + "'"));
  }

  size_t log_count(const std::string &text) {
    const std::string log = t.read_file("err.log");
    size_t n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }

  // A console watching the real-time records (JSON, one a line).
  std::unique_ptr<child_process> start_watch() {
    const size_t before = log_count("GUI Connected.");
    auto w = std::make_unique<child_process>(
        child_process::start(console_binary(), {"--json", "watch"}, t.env()));
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (log_count("GUI Connected.") == before && std::chrono::steady_clock::now() < end) {
      mon->pump(20);
      w->pump(20);
    }
    EXPECT_GT(log_count("GUI Connected."), before) << "the monitor did not take the console";
    return w;
  }

  // The record the console shows for the next access with this path.
  json record_of(child_process &watch, const std::string &client, const std::string &site,
                 const std::string &path, int status) {
    web(client, site, path, status);
    const std::string needle = "\"text\":\"HTTP:" + path + "\"";
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end) {
      size_t at = 0, eol;
      while ((eol = watch.output.find('\n', at)) != std::string::npos) {
        const std::string line = watch.output.substr(at, eol - at);
        if (has(line, needle)) return json::parse(line);
        at = eol + 1;
      }
      watch.pump(20);
      mon->pump(5);
    }
    ADD_FAILURE() << "no record for " << path << " in:\n" << watch.output;
    return {};
  }
};

// The policy edits on both stores.
class admin_monitor_on : public admin_monitor, public ::testing::WithParamInterface<store_kind> {
 protected:
  store_kind kind() const override { return GetParam(); }
};

INSTANTIATE_TEST_SUITE_P(Stores, admin_monitor_on,
                         ::testing::Values(store_kind::sqlite, store_kind::postgres),
                         store_kind_name);

TEST_P(admin_monitor_on, BlockAndOpenChangeTheRowTheCacheAndTheDriver) {
  add_site(31, "203.0.113.31");
  start_monitor();
  auto watch = start_watch();
  EXPECT_EQ(record_of(*watch, "198.51.100.7", "203.0.113.31", "/before", 21)["site_blocked"],
            false);

  // The address with leading zeros names the same row.
  run_result r = admin({"site", "block", "203.0.113.031"});
  ASSERT_EQ(r.code, 0) << r.output;
  EXPECT_TRUE(has(r.output, "site 203.0.113.31 blocked")) << r.output;
  EXPECT_EQ(site_value("UsageLevel", "203.0.113.31"), 2);
  EXPECT_GT(site_value("BlockedDate", "203.0.113.31"), 20000000);
  EXPECT_EQ(q("SELECT GroupId FROM GroupXRef WHERE AddressId = 31 AND GroupType = 2"), 6);
  EXPECT_TRUE(driver_got(DEV_SITE_BLOCK, "203.0.113.31"));
  EXPECT_EQ(record_of(*watch, "198.51.100.7", "203.0.113.31", "/while-blocked", 17)
                ["site_blocked"],
            true)
      << "the monitor's cache does not hold the block";

  r = admin({"site", "open", "203.0.113.31"});
  ASSERT_EQ(r.code, 0) << r.output;
  EXPECT_EQ(site_value("UsageLevel", "203.0.113.31"), 1);
  EXPECT_EQ(site_value("BlockedDate", "203.0.113.31"), 0);
  EXPECT_EQ(q("SELECT GroupId FROM GroupXRef WHERE AddressId = 31 AND GroupType = 2"), 5);
  EXPECT_TRUE(driver_got(DEV_SITE_OPEN, "203.0.113.31"));
  EXPECT_EQ(record_of(*watch, "198.51.100.7", "203.0.113.31", "/after", 21)["site_blocked"],
            false);
  EXPECT_EQ(address_records("203.0.113.31").back(),
            (std::pair<uint16_t, uint16_t>{DEV_SITE_OPEN, 0}));
}

// Blocked before anyone went there: the row is made, so the block outlives
// the refresh that follows it and the monitor's next start.
TEST_P(admin_monitor_on, ASiteTheStoreHasNotSeenIsBlockedAndKeepsItsBlock) {
  s.sql("INSERT INTO GroupMask (GroupMask, GroupId, GroupType, Control) VALUES "
        "('203.000.113.0XX', 21, 4, 0), ('198.051.100.XXX', 22, 4, 0)");
  start_monitor();
  const run_result r = admin({"site", "block", "203.0.113.77"});
  ASSERT_EQ(r.code, 0) << r.output;
  EXPECT_TRUE(has(r.output, "added as a site")) << r.output;
  EXPECT_EQ(q("SELECT COUNT(*) FROM Sites WHERE SiteAddress = '203.0.113.77'"), 1);
  EXPECT_EQ(site_value("UsageLevel", "203.0.113.77"), 2);
  EXPECT_EQ(s.query_text("SELECT SiteName FROM Sites WHERE SiteAddress = '203.0.113.77'"),
            "203.0.113.77");
  const long long id = site_value("SiteId", "203.0.113.77");
  EXPECT_EQ(q("SELECT GroupId FROM GroupXRef WHERE GroupType = 2 AND AddressId = " +
              std::to_string(id)),
            6);
  EXPECT_EQ(q("SELECT COUNT(*) * 100 + MAX(GroupId) FROM GroupXRef WHERE GroupType = 4 AND "
              "AddressId = " + std::to_string(id)),
            121)
      << "the site report masks that match place the new row (one row, group 21)";
  // The monitor's refresh 200 ms after the block reads the row: the last
  // word the driver has is still the block.
  ASSERT_TRUE(driver_got(DEV_SITE_BLOCK, "203.0.113.77"));
  web("198.51.100.7", "203.0.113.77", "/first-visit", 17);
  settle();
  const auto records = address_records("203.0.113.77");
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back(), (std::pair<uint16_t, uint16_t>{DEV_SITE_BLOCK, 2}));
  EXPECT_EQ(q("SELECT COUNT(*) FROM Sites WHERE SiteAddress = '203.0.113.77'"), 1)
      << "the first access made a second row";
}

TEST_P(admin_monitor_on, NomonStopsTheRecordingAndMonitorStartsItAgain) {
  add_site(32, "203.0.113.32");
  start_monitor();
  run_result r = admin({"site", "nomon", "203.0.113.32"});
  ASSERT_EQ(r.code, 0) << r.output;
  EXPECT_EQ(site_value("MonitorLevel", "203.0.113.32"), 0);
  EXPECT_EQ(q("SELECT GroupId FROM GroupXRef WHERE AddressId = 32 AND GroupType = 2"), 7);
  web("198.51.100.7", "203.0.113.32", "/unseen");
  settle();
  EXPECT_EQ(xref_rows("203.0.113.32"), 0u) << "an access to a site not monitored was recorded";

  r = admin({"site", "monitor", "203.0.113.32"});
  ASSERT_EQ(r.code, 0) << r.output;
  EXPECT_TRUE(has(r.output, "monitored again")) << r.output;
  EXPECT_EQ(site_value("MonitorLevel", "203.0.113.32"), 1);
  EXPECT_EQ(q("SELECT GroupId FROM GroupXRef WHERE AddressId = 32 AND GroupType = 2"), 5);
  ASSERT_TRUE(mon->wait_output("FLUSH_SITE", 10000)) << "the monitor did not refresh the site";
  web("198.51.100.7", "203.0.113.32", "/seen-again");
  settle();
  EXPECT_EQ(xref_rows("203.0.113.32"), 1u) << "the monitor's cache still holds the site unmonitored";
}

// On a PostgreSQL store, which several monitors share, the workstation is
// this host's monitor's row: the same address another monitor sees (at
// another site) is another workstation, and keeps its state.
TEST_P(admin_monitor_on, RestrictAndOpenAWorkstationInTheRowAndTheDriver) {
  start_monitor();
  web("198.51.100.7", "203.0.113.5", "/makes-the-row");
  settle();
  const std::string ours = " AND w.Sensor <> 'other-monitor'";
  ASSERT_EQ(q("SELECT GroupId FROM GroupXRef g JOIN Workstations w ON w.WorkstationId = "
              "g.AddressId WHERE g.GroupType = 1 AND w.WorkstationAddress = '198.51.100.7'" +
              ours),
            1);
  if (s.postgres()) {
    s.sql("INSERT INTO Workstations (WorkstationAddress, UsageLevel, Sensor) VALUES "
          "('198.51.100.7', 2, 'other-monitor')");
    s.sql("INSERT INTO GroupXRef (GroupId, AddressId, GroupType) SELECT 1, WorkstationId, 1 FROM "
          "Workstations WHERE Sensor = 'other-monitor'");
  }
  const std::string usage = "SELECT UsageLevel FROM Workstations w WHERE WorkstationAddress = "
                            "'198.51.100.7'" + ours;
  const std::string group = "SELECT GroupId FROM GroupXRef g JOIN Workstations w ON "
                            "w.WorkstationId = g.AddressId WHERE g.GroupType = 1 AND "
                            "w.WorkstationAddress = '198.51.100.7'" + ours;
  auto other_unchanged = [&] {
    if (!s.postgres()) return;
    EXPECT_EQ(q("SELECT UsageLevel * 10 + GroupId FROM Workstations w JOIN GroupXRef g ON "
                "g.AddressId = w.WorkstationId AND g.GroupType = 1 WHERE w.Sensor = "
                "'other-monitor'"),
              21)
        << "another monitor's workstation of the same address changed";
  };

  run_result r = admin({"workstation", "restrict", "198.51.100.7"});
  ASSERT_EQ(r.code, 0) << r.output;
  EXPECT_EQ(q(usage), 1);
  EXPECT_EQ(q(group), 2);
  other_unchanged();
  ASSERT_TRUE(driver_got(DEV_CLIENT_RESTRICT, "198.51.100.7"));
  EXPECT_EQ(address_records("198.51.100.7").back(),
            (std::pair<uint16_t, uint16_t>{DEV_CLIENT_RESTRICT, 2}));

  r = admin({"workstation", "open", "198.51.100.7"});
  ASSERT_EQ(r.code, 0) << r.output;
  EXPECT_EQ(q(usage), 2);
  EXPECT_EQ(q(group), 1);
  other_unchanged();
  ASSERT_TRUE(driver_got(DEV_CLIENT_OPEN, "198.51.100.7"));

  r = admin({"workstation", "restrict", "198.51.100.99"});
  EXPECT_EQ(r.code, 1) << r.output;
  EXPECT_TRUE(has(r.output, "no workstation 198.51.100.99")) << r.output;
  EXPECT_EQ(q("SELECT COUNT(*) FROM Workstations WHERE WorkstationAddress = '198.51.100.99'"), 0);
}

// Masks and settings the monitor holds in memory: after the tool's edit
// and its reload, the next access goes by the new ones.
TEST_P(admin_monitor_on, MaskAndKeywordEditsReachTheRunningMonitor) {
  start_monitor();
  run_result r = admin({"group", "add", "198.051.100.2XX", "--id", "12", "--type", "workstation",
                        "--control", "2"});
  ASSERT_EQ(r.code, 0) << r.output;
  EXPECT_TRUE(has(r.output, "the running monitor reads the group masks again now")) << r.output;
  web("198.51.100.201", "203.0.113.5", "/new-workstation");
  settle();
  EXPECT_EQ(q("SELECT UsageLevel FROM Workstations WHERE WorkstationAddress = '198.51.100.201'"),
            1)
      << "the new control mask did not place the new workstation";
  EXPECT_TRUE(driver_got(DEV_CLIENT_RESTRICT, "198.51.100.201"));

  // Outside the local network until its mask is added.
  web("203.0.113.201", "203.0.113.5", "/outside");
  settle();
  EXPECT_EQ(q("SELECT COUNT(*) FROM Workstations WHERE WorkstationAddress = '203.0.113.201'"), 0);
  r = admin({"local-mask", "add", "203.000.113.2XX"});
  ASSERT_EQ(r.code, 0) << r.output;
  web("203.0.113.202", "203.0.113.5", "/now-local");
  settle();
  EXPECT_EQ(s.query_text("SELECT LType FROM Workstations WHERE WorkstationAddress = "
                         "'203.0.113.202'"),
            "L");

  // The automatic-blocking group and its words come with the settings.
  r = admin({"set", "AUTOBLOCK", "Adult"});
  ASSERT_EQ(r.code, 0) << r.output;
  r = admin({"words", "add", "Adult", "casino", "po'ker"});
  ASSERT_EQ(r.code, 0) << r.output;
  EXPECT_TRUE(has(r.output, "the running monitor reads its settings and the AUTOBLOCK words"))
      << r.output;
  web("198.51.100.7", "203.0.113.60", "/casino/index.html");
  settle();
  EXPECT_EQ(site_value("UsageLevel", "203.0.113.60"), 3) << "the new word did not block the site";
  EXPECT_TRUE(driver_got(DEV_SITE_BLOCK, "203.0.113.60"));
}

TEST_F(admin_monitor, ARuleAndItsToDoWorkFromTheNextAccess) {
  add_site(40, "203.0.113.40");
  start_monitor();
  run_result r = admin({"rule", "add", "--event-type", "site-access", "--obj-type", "site",
                        "--obj-id", "40", "--freq", "-1", "--thresh", "1", "--descript",
                        "every access to 'forty'"});
  ASSERT_EQ(r.code, 0) << r.output;
  const long long rule = q("SELECT MAX(RuleID) FROM RULES");
  EXPECT_TRUE(has(r.output, "the running monitor reads rule " + std::to_string(rule) + " again now"))
      << r.output;
  web("198.51.100.7", "203.0.113.40", "/one");
  settle();
  EXPECT_TRUE(wait_value("SELECT COUNT(*) FROM Event WHERE RuleID = " + std::to_string(rule), 1))
      << "the new rule did not fire";
  EXPECT_EQ(s.query_text("SELECT Description FROM Event WHERE RuleID = " + std::to_string(rule)),
            "every access to 'forty'");

  // Function 2 is booked as an Action only (1 would ask for an e-mail).
  r = admin({"todo", "add", std::to_string(rule), "2", "9"});
  ASSERT_EQ(r.code, 0) << r.output;
  web("198.51.100.7", "203.0.113.40", "/two");
  settle();
  EXPECT_TRUE(wait_value("SELECT COUNT(*) FROM Action a JOIN Event e ON e.EventId = a.EventId "
                         "WHERE e.RuleID = " + std::to_string(rule) +
                             " AND a.ActionType = 2 AND a.ObjID = 9",
                         1))
      << "the rule was not reloaded with its to-do";

  r = admin({"rule", "remove", std::to_string(rule)});
  ASSERT_EQ(r.code, 0) << r.output;
  EXPECT_EQ(q("SELECT COUNT(*) FROM ToDo WHERE RuleID = " + std::to_string(rule)), 0);
  web("198.51.100.7", "203.0.113.40", "/three");
  settle();
  EXPECT_EQ(q("SELECT COUNT(*) FROM Event WHERE RuleID = " + std::to_string(rule)), 2)
      << "the removed rule still fires";
}

// The monitor finds a console user by the password as stored.
TEST_F(admin_monitor, AnAddedUsersPasswordAnswersTheCapabilityQuery) {
  start_monitor();
  run_result r = run_with_input(t, admin_binary(), "S3cret-pw\n",
                                {"user", "add", "ann", "--capability", "7"});
  ASSERT_EQ(r.code, 0) << r.output;
  std::string everything = r.output;
  r = run_with_input(t, console_binary(), "S3cret-pw\n", {"cap-query"});
  EXPECT_EQ(r.code, 0) << r.output;
  EXPECT_EQ(r.output, "capability: 7\n");

  r = run_with_input(t, admin_binary(), "N3w-pw\n", {"user", "password", "ann"});
  ASSERT_EQ(r.code, 0) << r.output;
  everything += r.output;
  EXPECT_EQ(run_with_input(t, console_binary(), "N3w-pw\n", {"cap-query"}).output,
            "capability: 7\n");
  EXPECT_EQ(run_with_input(t, console_binary(), "S3cret-pw\n", {"cap-query"}).output,
            "no such user\n");
  settle();
  for (const char *secret : {"S3cret-pw", "N3w-pw"}) {
    EXPECT_FALSE(has(everything, secret)) << secret;
    EXPECT_FALSE(has(t.read_file("err.log"), secret)) << secret;
  }
}

// ---- Without a monitor.

bool queue_empty_or_missing(const temp_install &t) {
  const mqd_t q = mq_open(("/" + t.mq_prefix + "KWMONCMDQ").c_str(), O_RDONLY | O_NONBLOCK);
  if (q == static_cast<mqd_t>(-1)) return true;
  mq_attr attr{};
  mq_getattr(q, &attr);
  mq_close(q);
  return attr.mq_curmsgs == 0;
}

class admin_without_monitor : public ::testing::TestWithParam<store_kind> {
 protected:
  temp_install t;
  test_store s;
  void SetUp() override { ASSERT_TRUE(s.make(t, GetParam())); }
};

INSTANTIATE_TEST_SUITE_P(Stores, admin_without_monitor,
                         ::testing::Values(store_kind::sqlite, store_kind::postgres),
                         store_kind_name);

TEST_P(admin_without_monitor, PolicyCommandsSaySoAndChangeNothing) {
  s.script("INSERT INTO Sites (SiteAddress, SiteName, UsageLevel) VALUES ('203.0.113.31', 'one', "
           "1); INSERT INTO Workstations (WorkstationAddress, UsageLevel) VALUES ('198.51.100.7', 2)");
  const std::vector<std::vector<std::string>> lines = {
      {"site", "block", "203.0.113.31"}, {"site", "block", "203.0.113.90"},
      {"site", "open", "203.0.113.31"},  {"site", "nomon", "203.0.113.31"},
      {"site", "monitor", "203.0.113.31"}, {"workstation", "restrict", "198.51.100.7"},
      {"workstation", "open", "198.51.100.7"}};
  for (const auto &args : lines) {
    SCOPED_TRACE(args[0] + " " + args[1]);
    const run_result r = run_with_input(t, admin_binary(), "", args);
    EXPECT_EQ(r.code, 1) << r.output;
    EXPECT_TRUE(has(r.output, "no monitor is running")) << r.output;
    EXPECT_EQ(std::count(r.output.begin(), r.output.end(), '\n'), 1) << r.output;
  }
  EXPECT_EQ(s.query_int("SELECT COUNT(*) FROM Sites"), 1);
  EXPECT_EQ(s.query_int("SELECT UsageLevel * 10 + MonitorLevel FROM Sites"), 11);
  EXPECT_EQ(s.query_int("SELECT UsageLevel FROM Workstations"), 2);
  EXPECT_TRUE(queue_empty_or_missing(t)) << "the tool made the monitor's queue";

  // Store edits are made, and wait for the monitor's next start.
  const run_result r = run_with_input(t, admin_binary(), "", {"words", "add", "Adult", "casino"});
  EXPECT_EQ(r.code, 0) << r.output;
  EXPECT_EQ(s.query_int("SELECT COUNT(*) FROM KeyWords"), 1);
}

// A queue left by a monitor that has gone: the command waits, is not
// taken, and is taken back, so the next monitor does not act on it.
TEST_F(admin_monitor, ACommandNobodyTakesIsTakenBackBeforeTheNextMonitor) {
  add_site(31, "203.0.113.31");
  mq_attr attr{};
  attr.mq_maxmsg = 10;
  attr.mq_msgsize = 1024;
  const mqd_t left = mq_open(("/" + t.mq_prefix + "KWMONCMDQ").c_str(),
                             O_RDWR | O_CREAT | O_NONBLOCK, 0620, &attr);
  ASSERT_NE(left, static_cast<mqd_t>(-1));
  mq_close(left);

  const auto begin = std::chrono::steady_clock::now();
  run_result r = admin({"site", "block", "203.0.113.31"});
  EXPECT_EQ(r.code, 1) << r.output;
  EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::seconds(5));
  EXPECT_TRUE(has(r.output, "no monitor took the command within 5 s")) << r.output;
  EXPECT_TRUE(has(r.output, "nothing was changed")) << r.output;
  EXPECT_TRUE(queue_empty_or_missing(t));

  r = admin({"words", "add", "Adult", "casino"});
  EXPECT_EQ(r.code, 0) << r.output;
  EXPECT_TRUE(queue_empty_or_missing(t));

  start_monitor();
  web("198.51.100.7", "203.0.113.31", "/after-start");
  settle();
  EXPECT_EQ(site_value("UsageLevel", "203.0.113.31"), 1) << "a withdrawn block was carried out";
  EXPECT_TRUE(address_records("203.0.113.31").empty() ||
              address_records("203.0.113.31").back().first != DEV_SITE_BLOCK);
}

// ---- A command queue that another account made first.
//
// The queue's name is machine-wide: an unprivileged account can make it
// before the monitor starts (mode 0666, so that everyone uses it), keep its
// descriptor, and read the operator's commands or slip in its own.

// The monitor removes that queue and makes its own; what the other
// account sends, before or after, is not carried out, while the operator's
// commands through both tools are, and never reach the other account.
TEST_F(admin_monitor, AQueueAnotherAccountMadeFirstIsReplacedAndItsCommandsAreNotTaken) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make a queue as another account";
  add_site(41, "203.0.113.41");
  add_site(42, "203.0.113.42");
  add_site(43, "203.0.113.43");
  const std::string path = "/" + t.mq_prefix + "KWMONCMDQ";
  other_account other;
  ASSERT_TRUE(other.make_queue(path, 0666));
  const std::string forged = std::string("7203.0.113.41") + '\0';
  ASSERT_EQ(other.send_on_its_queue(forged), 0);

  start();
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (log_count("removed, and made anew") == 0 && std::chrono::steady_clock::now() < end)
    mon->pump(20);
  ASSERT_EQ(log_count("removed, and made anew"), 1u) << "the planted queue was kept";
  EXPECT_EQ(log_count("uid 65534 with mode 0666"), 1u);

  // After the monitor's start: on the descriptor it kept, and by name.
  EXPECT_EQ(other.send_on_its_queue(forged), 0);
  EXPECT_EQ(other.send_by_name(path, forged), EACCES);

  run_result r = admin({"site", "block", "203.0.113.42"});
  EXPECT_EQ(r.code, 0) << r.output;
  EXPECT_EQ(site_value("UsageLevel", "203.0.113.42"), 2);
  EXPECT_TRUE(driver_got(DEV_SITE_BLOCK, "203.0.113.42"));
  r = run_with_input(t, console_binary(), "", {"--queue", "block", "203.0.113.43"});
  EXPECT_EQ(r.code, 0) << r.output;
  EXPECT_TRUE(wait_value("SELECT UsageLevel FROM Sites WHERE SiteAddress = '203.0.113.43'", 2));

  settle();
  EXPECT_EQ(site_value("UsageLevel", "203.0.113.41"), 1) << "the other account's block was taken";
  EXPECT_TRUE(address_records("203.0.113.41").empty());
  // Its queue holds its own two messages and nothing of the operator's.
  EXPECT_EQ(other.read_its_queue(), "7203.0.113.41|7203.0.113.41");
}

// Without a monitor to replace it, the tools refuse the queue in one line
// and exit 1: nothing goes into it, and the store is left as it was.
TEST_F(admin_monitor, TheToolsRefuseAQueueOfAnotherAccount) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make a queue as another account";
  add_site(41, "203.0.113.41");
  other_account other;
  ASSERT_TRUE(other.make_queue("/" + t.mq_prefix + "KWMONCMDQ", 0666));
  struct refused_line {
    std::string program;
    std::vector<std::string> args;
    long lines;  // the refusal, after what an edit of the store says it did
  };
  const refused_line lines[] = {
      {admin_binary(), {"site", "block", "203.0.113.41"}, 1},
      {admin_binary(), {"site", "monitor", "203.0.113.41"}, 1},
      {admin_binary(), {"workstation", "restrict", "198.51.100.7"}, 1},
      {admin_binary(), {"group", "add", "198.051.100.XXX", "--id", "12", "--type", "site"}, 3},
      {console_binary(), {"--queue", "block", "203.0.113.41"}, 1},
  };
  for (const refused_line &l : lines) {
    SCOPED_TRACE(l.args[0] + " " + l.args[1]);
    const run_result r = run_with_input(t, l.program, "", l.args);
    EXPECT_EQ(r.code, 1) << r.output;
    EXPECT_EQ(std::count(r.output.begin(), r.output.end(), '\n'), l.lines) << r.output;
    const size_t last = r.output.rfind('\n', r.output.size() - 2);
    const std::string refusal = r.output.substr(last == std::string::npos ? 0 : last + 1);
    EXPECT_TRUE(has(refusal, "belongs to uid 65534, not to the monitor's account")) << r.output;
  }
  EXPECT_EQ(other.read_its_queue(), "") << "a tool sent to the other account's queue";
  EXPECT_EQ(site_value("UsageLevel", "203.0.113.41"), 1);
  EXPECT_EQ(q("SELECT COUNT(*) FROM GroupMask"), 1) << "the group mask is stored all the same";
}

}  // namespace
