// vantrel-web for tests: the program started on a store the test fills,
// listening on loopback inside this test process's own network namespace
// (nothing it or the test does can reach another host), and a client that
// keeps the session cookie as a browser would.
#pragma once
#include <gtest/gtest.h>
#include <httplib.h>
#include <net/if.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/monitor_process.h"
#include "support/temp_install.h"

using json = nlohmann::json;

inline std::string web_binary() { return std::string(VANTREL_BIN_DIR) + "/vantrel-web"; }

// This process in a network namespace of its own, with its loopback up so
// the program can listen there.
inline void loopback_only() {
  isolate_network();
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP;
  ok = ok && ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  close(fd);
  if (!ok) throw std::runtime_error("cannot bring the loopback up");
}

// A store made as an operator makes one: vantrel-admin init-db.
inline void make_store(const std::string &path) {
  child_process admin = child_process::start(admin_binary(), {"init-db", path}, {});
  if (admin.wait_exit(20000) != 0) throw std::runtime_error("init-db failed: " + admin.output);
}

inline long long today_int() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return (local.tm_year + 1900) * 10000LL + (local.tm_mon + 1) * 100 + local.tm_mday;
}

inline std::string dashed(long long date) {
  char out[48];
  std::snprintf(out, sizeof out, "%04lld-%02lld-%02lld", date / 10000, date / 100 % 100,
                date % 100);
  return out;
}

struct web_program {
  std::unique_ptr<child_process> proc;
  int port = 8040;

  // Starts vantrel-web with args (and --listen) and waits until it serves.
  void start(const std::vector<std::string> &args, const std::vector<std::string> &env) {
    std::vector<std::string> all = args;
    all.push_back("--listen");
    all.push_back("127.0.0.1:" + std::to_string(port));
    proc = std::make_unique<child_process>(
        child_process::start(web_binary(), all, env, /*own_netns=*/false));
    if (!proc->wait_output("vantrel-web: serving", 10000))
      throw std::runtime_error("vantrel-web did not start: " + proc->output);
  }

  // SIGTERM ends it with status 0.
  int stop() {
    if (!proc || proc->pid <= 0) return proc ? proc->status : -1;
    proc->signal(SIGTERM);
    return proc->wait_exit(10000);
  }
};

// A browser's side: one cookie jar, forms sent as a browser sends them.
struct web_client {
  std::string host = "127.0.0.1";
  int port = 8040;
  std::string cookie;  // "vantrel_session=..." once signed in

  httplib::Client client() const {
    httplib::Client c(host, port);
    c.set_connection_timeout(5);
    c.set_read_timeout(10);
    return c;
  }
  httplib::Headers headers() const {
    httplib::Headers h;
    if (!cookie.empty()) h.emplace("Cookie", cookie);
    return h;
  }

  httplib::Result get(const std::string &path) const { return client().Get(path, headers()); }

  httplib::Result post(const std::string &path, const httplib::Params &form) const {
    return client().Post(path, headers(), form);
  }

  // Signs in; the answer to the sign-in, with the cookie kept on success.
  httplib::Result sign_in(const std::string &name, const std::string &password) {
    httplib::Result r = post("/signin", {{"name", name}, {"password", password}});
    if (r && r->status == 303) {
      const std::string set = r->get_header_value("Set-Cookie");
      cookie = set.substr(0, set.find(';'));
    }
    return r;
  }

  // The session's action token, as a page's form holds it.
  std::string token() const {
    httplib::Result r = get("/api/session");
    if (!r || r->status != 200) return {};
    return json::parse(r->body)["token"].get<std::string>();
  }

  json get_json(const std::string &path, int expect = 200) const {
    httplib::Result r = get(path);
    EXPECT_TRUE(r) << path;
    if (!r) return nullptr;
    EXPECT_EQ(r->status, expect) << path << "\n" << r->body;
    EXPECT_EQ(r->get_header_value("Content-Type"), "application/json") << path;
    return json::parse(r->body);
  }
};

inline int status_of(const httplib::Result &r) { return r ? r->status : -1; }

// The text every page must show as text, never as markup.
inline const char *const SCRIPT_TEXT = "<script>alert(1)</script>";
inline const char *const SCRIPT_ESCAPED = "&lt;script&gt;alert(1)&lt;/script&gt;";
inline const char *const OPERATOR = "operator";
inline const char *const PASSWORD = "pa55 w\xc3\xb6rd";

// A store as the monitor leaves it after a day and a bit:
//   site 1 203.0.113.5 www.example.test, open; pages 1 (the script title)
//     and 3 "HTTP:/index.html"
//   site 2 203.0.113.6 named by the script text, blocked automatically
//     today; page 2 "HTTP:/casino"
//   site 3 203.0.113.7 not monitored; site 4 203.0.113.8 operator-blocked
//   workstation 1 198.51.100.7 restricted, 2 198.51.100.8 named with quotes
//   user 1 the operator (signs in), user 2 a tracked login (cannot)
//   accesses: 4 today (1 blocked), 2 yesterday
inline void seed_store(const temp_install &t) {
  const long long today = today_int();
  const std::string d = std::to_string(today);
  std::time_t y = std::time(nullptr) - 86400;
  std::tm local{};
  localtime_r(&y, &local);
  const std::string yd =
      std::to_string((local.tm_year + 1900) * 10000 + (local.tm_mon + 1) * 100 + local.tm_mday);
  t.sql(
      "insert into Users (Name, Password, CapabilityCode, SetupType) values "
      "('operator', 'pa55 w\xc3\xb6rd', 1, 0), ('alice/RADUSER', 'alice/RADUSER', 256, 2);"
      "insert into Sites (SiteAddress, SiteName, UsageLevel, MonitorLevel, BlockedDate) values "
      "('203.0.113.5', 'www.example.test', 1, 1, 0),"
      "('203.0.113.6', '<script>alert(1)</script>', 3, 1, " +
      d +
      "),"
      "('203.0.113.7', 'quiet.example.test', 1, 0, 0),"
      "('203.0.113.8', 'held.example.test', 2, 1, " +
      yd +
      ");"
      "insert into Workstations (WorkstationAddress, WorkstationName, UsageLevel, LType) values "
      "('198.51.100.7', 'pc-7', 1, 'L'), ('198.51.100.8', 'pc\"8''&', 2, 'L');"
      "insert into Pages (SiteId, PageTitle, DateInt) values "
      "(1, '<script>alert(1)</script>', " +
      d + "), (2, 'HTTP:/casino', " + d +
      "),"
      "(1, 'HTTP:/index.html', " +
      yd +
      ");"
      "insert into XRef (WorkStationId, SiteId, PageId, UserId, Violation, DateInt, TimeInt) "
      "values "
      "(1, 1, 3, 0, 0, " +
      yd + ", 80000), (2, 1, 3, 0, 0, " + yd +
      ", 80500),"
      "(1, 1, 1, 2, 0, " +
      d + ", 93015), (1, 2, 2, 2, 1, " + d +
      ", 101500),"
      "(2, 1, 1, 0, 0, " +
      d + ", 101600), (2, 1, 3, 0, 0, " + d +
      ", 111111);"
      "insert into KeyWords (KeyWordGroup, KeyWord) values ('adult', 'casino'), ('adult', 'poker');"
      "insert into Parameter (Parameter, Value) values ('AUTOBLOCK', 'adult');");
}

// A signed-out client and vantrel-web on a seeded store of its own.
class web_test : public ::testing::Test {
 protected:
  temp_install t{false};
  web_program web;
  web_client browser;

  // Extra options for the program, before it starts.
  virtual std::vector<std::string> web_args() const {
    return {"--store", t.db_path, "--signin-wait", "2", "--busy-timeout", "300"};
  }

  void SetUp() override {
    loopback_only();
    make_store(t.db_path);
    seed_store(t);
    web.start(web_args(), t.env());
  }

  void TearDown() override {
    EXPECT_EQ(web.stop(), 0) << "vantrel-web did not stop cleanly:\n"
                             << (web.proc ? web.proc->output : "");
  }

  void sign_in() {
    httplib::Result r = browser.sign_in(OPERATOR, PASSWORD);
    ASSERT_EQ(status_of(r), 303) << (r ? r->body : "no answer");
  }
};
