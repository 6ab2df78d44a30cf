// vantrel-admin host block|open|list: the patterns turned away before
// anything is sent, the message the command queue receives (a stand-in
// for the monitor takes it and makes its edit of HostBlocks, as the
// monitor does), and the list of HostBlocks, on both stores.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <mqueue.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "admin_test_stores.h"
#include "support/temp_install.h"

namespace {

TEST(admin_host, BadPatternsAreTurnedAwayBeforeAnythingIsSent) {
  temp_install t;
  struct bad_case {
    std::string pattern;
    const char *reason;
  };
  const bad_case cases[] = {
      {"", "is empty"},
      {"*.", "is empty"},
      {"www..example.test", "has an empty label"},
      {"example.test.", "has an empty label"},
      {".example.test", "has an empty label"},
      {"*example.test", "holds '*'"},
      {"www.*.example.test", "holds '*'"},
      {"ex ample.test", "holds ' '"},
      {"203.0.113.5/24", "holds '/'"},
      {"www.-example.test", "starts or ends with a hyphen"},
      {"www-.example.test", "starts or ends with a hyphen"},
      {std::string(64, 'a') + ".test", "a label takes at most 63"},
      {"*." + std::string(62, 'a') + "." + std::string(62, 'b') + "." + std::string(62, 'c') +
           "." + std::string(62, 'd'),
       "a *. pattern takes at most 251"},
      {std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
           std::string(63, 'd'),
       "a host name takes at most 253"},
      // A name the queue's message has no room for.
      {std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c'),
       "the command queue takes patterns of at most 150"},
  };
  for (const char *action : {"block", "open"}) {
    for (const bad_case &c : cases) {
      SCOPED_TRACE(std::string(action) + " [" + c.pattern + "]");
      const run_result r = run_admin(t, {"host", action, c.pattern});
      EXPECT_EQ(r.code, 2) << r.output;
      EXPECT_EQ(std::count(r.output.begin(), r.output.end(), '\n'), 1) << r.output;
      EXPECT_TRUE(has(r.output, c.reason)) << r.output;
    }
  }
}

class admin_host_store : public ::testing::TestWithParam<store_kind> {
 protected:
  temp_install t;
  test_store s;
  void SetUp() override { ASSERT_TRUE(s.make(t, GetParam())); }
};

INSTANTIATE_TEST_SUITE_P(Stores, admin_host_store,
                         ::testing::Values(store_kind::sqlite, store_kind::postgres),
                         store_kind_name);

// Stands in for the monitor: takes one message off the command queue and
// makes the edit it asks for, as the monitor writes HostBlocks.
struct queue_taker {
  std::string path;
  mqd_t q = static_cast<mqd_t>(-1);
  std::string taken;
  std::thread th;

  queue_taker(const temp_install &t, const test_store &s, bool act = true) : path("/" + t.mq_prefix + "KWMONCMDQ") {
    mq_attr attr{};
    attr.mq_maxmsg = 10;
    attr.mq_msgsize = 1024;
    q = mq_open(path.c_str(), O_RDWR | O_CREAT, 0600, &attr);
    th = std::thread([this, &s, act] {
      std::vector<char> buffer(1024);
      timespec until{};
      clock_gettime(CLOCK_REALTIME, &until);
      until.tv_sec += 20;
      const ssize_t n = mq_timedreceive(q, buffer.data(), buffer.size(), nullptr, &until);
      if (n <= 0) return;
      taken.assign(buffer.data(), static_cast<size_t>(n));
      const std::string pattern = taken.substr(1, taken.find('\0') - 1);
      if (!act) return;
      if (taken[0] == 'J')
        s.sql("INSERT INTO HostBlocks (Pattern, Level, DateInt, TimeInt) VALUES (?, 2, 20260601, "
              "80000)",
              {pattern});
      else if (taken[0] == 'K')
        s.sql("DELETE FROM HostBlocks WHERE Pattern = ?", {pattern});
    });
  }
  ~queue_taker() {
    if (th.joinable()) th.join();
    mq_close(q);
    mq_unlink(path.c_str());
  }
  std::string wait() {
    th.join();
    return taken;
  }
};

TEST_P(admin_host_store, BlockAndOpenSendThePatternLowercasedAsASitesAddressIsSent) {
  struct sent_case {
    const char *action;
    const char *pattern;
    std::string message;  // as the queue holds it
    const char *said;
  };
  const sent_case cases[] = {
      {"block", "WWW.Example.TEST", std::string("Jwww.example.test") + '\0',
       "host www.example.test blocked"},
      {"block", "*.Ads.example.test", std::string("J*.ads.example.test") + '\0',
       "host *.ads.example.test blocked"},
      {"block", "_srv.example.test", std::string("J_srv.example.test") + '\0',
       "host _srv.example.test blocked"},
      {"open", "www.example.TEST", std::string("Kwww.example.test") + '\0',
       "host www.example.test opened"},
  };
  for (const sent_case &c : cases) {
    SCOPED_TRACE(std::string(c.action) + " " + c.pattern);
    queue_taker taker(t, s);
    const run_result r = run_admin(t, {"host", c.action, c.pattern});
    EXPECT_EQ(taker.wait(), c.message);
    EXPECT_EQ(r.code, 0) << r.output;
    EXPECT_TRUE(has(r.output, c.said)) << r.output;
  }
  EXPECT_EQ(s.query_int("SELECT COUNT(*) FROM HostBlocks"), 2);

  // A monitor that takes the command but writes nothing is not believed.
  queue_taker taker(t, s, false);
  const run_result r = run_admin(t, {"host", "block", "*.none.example.test"});
  EXPECT_EQ(taker.wait(), std::string("J*.none.example.test") + '\0');
  EXPECT_NE(r.code, 0) << r.output;
  EXPECT_TRUE(has(r.output, "the store does not show it")) << r.output;
}

TEST_P(admin_host_store, WithoutAMonitorNothingIsSent) {
  const run_result r = run_admin(t, {"host", "block", "www.example.test"});
  EXPECT_EQ(r.code, 1) << r.output;
  EXPECT_TRUE(has(r.output, "no monitor is running")) << r.output;
}

TEST_P(admin_host_store, ListGivesTheBlockedPatternsInEveryForm) {
  s.script(
      "INSERT INTO HostBlocks (Pattern, Level, DateInt, TimeInt) VALUES "
      "('www.example.test', 2, 20260601, 80000), ('*.ads.example.test', 2, 20260602, 93000)");
  const run_result csv = run_admin(t, {"host", "list", "--format", "csv"});
  ASSERT_EQ(csv.code, 0) << csv.output;
  EXPECT_EQ(csv.output,
            "pattern,level,since\n"
            "*.ads.example.test,2,2026-06-02 09:30:00\n"
            "www.example.test,2,2026-06-01 08:00:00\n");
  const run_result js = run_admin(t, {"host", "list", "--format", "json"});
  ASSERT_EQ(js.code, 0) << js.output;
  const nlohmann::json rows = nlohmann::json::parse(js.output);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1]["pattern"], "www.example.test");
  EXPECT_EQ(rows[1]["level"], 2);
  const run_result table = run_admin(t, {"host", "list"});
  ASSERT_EQ(table.code, 0) << table.output;
  EXPECT_TRUE(has(table.output, "*.ads.example.test")) << table.output;
}

}  // namespace
