// The policy actions: refused without a session, without the session's
// token or with a bad value (nothing reaches the queue then); sent as the
// console's command through the command queue otherwise; and, with a
// running monitor, carried out as far as the driver.
#include <fcntl.h>
#include <mqueue.h>

#include <chrono>
#include <thread>

#include "proto/device_records.h"
#include "support/running_monitor.h"
#include "support/scripted_driver.h"
#include "web_fixture.h"

namespace {

using web_actions = web_test;
WEB_STORES(web_actions);

TEST_P(web_actions, RefusedWithoutSessionOrTokenOrWithBadValues) {
  sign_in();
  const std::string token = browser.token();
  web_client other;
  ASSERT_EQ(status_of(other.sign_in(OPERATOR, PASSWORD)), 303);
  const std::string other_token = other.token();
  web_client nobody;

  struct {
    const char *what;
    const web_client *as;
    httplib::Params form;
    int status;
  } cases[] = {
      {"no token", &browser, {{"action", "site-block"}, {"address", "203.0.113.5"}}, 403},
      {"empty token",
       &browser,
       {{"token", ""}, {"action", "site-block"}, {"address", "203.0.113.5"}},
       403},
      {"made-up token",
       &browser,
       {{"token", std::string(32, 'f')}, {"action", "site-block"}, {"address", "203.0.113.5"}},
       403},
      {"another session's token",
       &browser,
       {{"token", other_token}, {"action", "site-block"}, {"address", "203.0.113.5"}},
       403},
      {"a token but no session",
       &nobody,
       {{"token", token}, {"action", "site-block"}, {"address", "203.0.113.5"}},
       401},
      {"unknown action",
       &browser,
       {{"token", token}, {"action", "site-delete"}, {"address", "203.0.113.5"}},
       400},
      {"bad address",
       &browser,
       {{"token", token}, {"action", "site-block"}, {"address", "203.0.113.5\n7198.51.100.1"}},
       400},
      {"no address", &browser, {{"token", token}, {"action", "site-block"}}, 400},
      {"a site the store does not know", &browser,
       {{"token", token}, {"action", "site-block"}, {"address", "203.0.113.99"}}, 404},
      {"a workstation the store does not know", &browser,
       {{"token", token}, {"action", "workstation-restrict"}, {"address", "198.51.100.99"}}, 404},
      {"unknown field",
       &browser,
       {{"token", token}, {"action", "site-block"}, {"address", "203.0.113.5"}, {"x", "1"}},
       400},
  };
  for (const auto &c : cases) {
    for (const char *path : {"/action", "/api/action"})
      EXPECT_EQ(status_of(c.as->post(path, c.form)), c.status) << c.what << " at " << path;
  }
  // An action is never a GET.
  EXPECT_EQ(
      status_of(browser.get("/action?token=" + token + "&action=site-block&address=203.0.113.5")),
      404);
  EXPECT_TRUE(take_queue(t).empty());
}

// Without a monitor the command waits in the queue, exactly as the
// console's would, and the page it came from says so once.
TEST_P(web_actions, SentThroughTheQueueAsTheConsolesCommand) {
  sign_in();
  const std::string token = browser.token();
  httplib::Result r = browser.post("/action", {{"token", token},
                                               {"action", "site-block"},
                                               {"address", "203.000.113.005"},
                                               {"back", "/site/203.0.113.5"}});
  ASSERT_EQ(status_of(r), 303);
  EXPECT_EQ(r->get_header_value("Location"), "/site/203.0.113.5");
  const std::string page = browser.get("/site/203.0.113.5")->body;
  EXPECT_NE(page.find("Block 203.0.113.5: The command waits in the monitor&#39;s queue"),
            std::string::npos)
      << page;
  EXPECT_EQ(browser.get("/site/203.0.113.5")->body.find("waits in the monitor"), std::string::npos);

  // The back address names a page of this program or none.
  r = browser.post("/action", {{"token", token},
                               {"action", "site-nomon"},
                               {"address", "203.0.113.7"},
                               {"back", "//elsewhere.example/"}});
  EXPECT_EQ(r->get_header_value("Location"), "/policy");

  httplib::Result api = browser.post(
      "/api/action", {{"token", token}, {"action", "site-open"}, {"address", "203.0.113.8"}});
  ASSERT_EQ(status_of(api), 202);
  json j = json::parse(api->body);
  EXPECT_EQ(j["outcome"], "queued");
  EXPECT_EQ(j["address"], "203.0.113.8");

  const std::vector<std::string> queued = take_queue(t);
  ASSERT_EQ(queued.size(), 3u);
  EXPECT_EQ(queued[0], std::string("7203.0.113.5") + '\0');
  EXPECT_EQ(queued[1], std::string("C203.0.113.7") + '\0');
  EXPECT_EQ(queued[2], std::string("8203.0.113.8") + '\0');
}

// A workstation's restriction is written by vantrel-admin, on the store
// this program reads: a file named on its command line, a URI (which
// holds a password) only in its environment, where the process list does
// not show it. Here a stand-in for the tool writes down what it got.
class web_actions_admin : public web_test {
 protected:
  std::string admin = t.root + "/admin-stand-in";

  std::vector<std::string> web_args() const override {
    std::vector<std::string> args = web_test::web_args();
    args.insert(args.end(), {"--admin", admin});
    return args;
  }
  // A store of the program's own environment is not the one it reads.
  std::vector<std::string> web_env() const override {
    std::vector<std::string> env = web_test::web_env();
    env.push_back("VANTREL_STORE=" + t.root + "/elsewhere.mdb");
    return env;
  }
  void SetUp() override {
    write_whole_file(admin,
                     "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + t.root +
                         "/admin-args'\nprintf '%s' \"${VANTREL_STORE-}\" > '" + t.root +
                         "/admin-store'\n",
                     true);
    web_test::SetUp();
  }
};
WEB_STORES(web_actions_admin);

TEST_P(web_actions_admin, TheAdminToolGetsTheSameStoreAndNoPasswordOnItsCommandLine) {
  sign_in();
  httplib::Result api = browser.post("/api/action", {{"token", browser.token()},
                                                     {"action", "workstation-restrict"},
                                                     {"address", "198.51.100.7"}});
  ASSERT_EQ(status_of(api), 200) << (api ? api->body : "");
  const std::string args = read_whole_file(t.root + "/admin-args");
  const std::string env = read_whole_file(t.root + "/admin-store");
  if (GetParam() == store_kind::sqlite) {
    EXPECT_EQ(args, "workstation\nrestrict\n198.51.100.7\n--store\n" + store.path + "\n");
    EXPECT_EQ(env, "");
  } else {
    EXPECT_EQ(args, "workstation\nrestrict\n198.51.100.7\n");
    EXPECT_EQ(env, store.path);
    EXPECT_NE(env.find(URI_PASSWORD), std::string::npos);
  }
}

// A running monitor with the scripted driver: the web's block reaches the
// driver as DEV_SITE_BLOCK, and the policy page tells whether the monitor
// runs.
class web_actions_with_monitor : public running_monitor_test {
 protected:
  web_program webp;
  web_client browser;

  void SetUp() override {
    loopback_only();
    running_monitor_test::SetUp();
    t.sql(
        "insert into Users (Name, Password, CapabilityCode) values ('operator', 'pa55 "
        "w\xc3\xb6rd', 1)");
  }
  void TearDown() override {
    if (webp.proc) {
      EXPECT_EQ(webp.stop(), 0) << webp.proc->output;
    }
    running_monitor_test::TearDown();
  }

  bool wait_site_address(uint16_t code, const std::string &address) {
    return drv->wait_for(
        [&](const driver_packet &p) {
          return is_address(p) && address_code(p) == code && address_ip(p) == address;
        },
        10000);
  }
};

TEST_F(web_actions_with_monitor, BlockFromThePageReachesTheDriver) {
  start();
  web("198.51.100.7", "203.0.113.5", "/index.html");
  settle();
  webp.start({"--store", t.db_path}, t.env());
  ASSERT_EQ(status_of(browser.sign_in(OPERATOR, PASSWORD)), 303);
  EXPECT_NE(browser.get("/policy")->body.find("The monitor is running"), std::string::npos);

  const std::string token = browser.token();
  httplib::Result r = browser.post("/action", {{"token", token},
                                               {"action", "site-block"},
                                               {"address", "203.0.113.5"},
                                               {"back", "/site/203.0.113.5"}});
  ASSERT_EQ(status_of(r), 303);
  EXPECT_TRUE(wait_site_address(DEV_SITE_BLOCK, "203.0.113.5"));
  const std::string page = browser.get("/site/203.0.113.5")->body;
  EXPECT_NE(page.find("The monitor took the command."), std::string::npos) << page;
  EXPECT_TRUE(wait_value("select UsageLevel from Sites where SiteAddress = '203.0.113.5'", 2));
  EXPECT_EQ(browser.get_json("/api/site/203.0.113.5")["site"]["state"], "blocked");

  httplib::Result api = browser.post(
      "/api/action", {{"token", token}, {"action", "site-open"}, {"address", "203.0.113.5"}});
  ASSERT_EQ(status_of(api), 200) << (api ? api->body : "");
  EXPECT_EQ(json::parse(api->body)["outcome"], "taken");
  EXPECT_TRUE(wait_site_address(DEV_SITE_OPEN, "203.0.113.5"));

  stop();
  EXPECT_NE(browser.get("/policy")->body.find("The monitor is not running"), std::string::npos);
  EXPECT_EQ(browser.get_json("/api/policy")["monitor"]["running"], false);
}

// A workstation's restriction is kept in its row: vantrel-admin writes it
// and has the monitor reload the workstation.
TEST_F(web_actions_with_monitor, RestrictAWorkstationThroughTheAdminTool) {
  child_process help = child_process::start(admin_binary(), {"workstation", "--help"}, t.env());
  if (help.wait_exit(10000) != 0) GTEST_SKIP() << "vantrel-admin has no workstation command";
  start();
  web("198.51.100.7", "203.0.113.5", "/index.html");
  settle();
  webp.start({"--store", t.db_path}, t.env());
  ASSERT_EQ(status_of(browser.sign_in(OPERATOR, PASSWORD)), 303);
  httplib::Result api = browser.post("/api/action", {{"token", browser.token()},
                                                     {"action", "workstation-restrict"},
                                                     {"address", "198.51.100.7"}});
  ASSERT_EQ(status_of(api), 200) << (api ? api->body : "");
  EXPECT_TRUE(drv->wait_for(
      [](const driver_packet &p) {
        return is_address(p) && address_code(p) == DEV_CLIENT_RESTRICT &&
               address_ip(p) == "198.51.100.7";
      },
      10000));
  EXPECT_EQ(browser.get_json("/api/workstation/198.51.100.7")["workstation"]["restricted"], true);
}

}  // namespace
