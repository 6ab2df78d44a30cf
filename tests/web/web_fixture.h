// vantrel-web for tests: the program started on a store the test fills
// (an SQLite file, or a database on this test program's own PostgreSQL
// server), listening on loopback inside this test process's own network
// namespace (nothing it or the test does can reach another host), and a
// client that keeps the session cookie as a browser would.
#pragma once
#include <gtest/gtest.h>
#include <httplib.h>
#include <libpq-fe.h>
#include <net/if.h>
#include <sqlite3.h>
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

#include "store/db.h"
#include "store/pg_server.h"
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

enum class store_kind { sqlite, postgres };

inline std::string store_kind_name(const ::testing::TestParamInfo<store_kind> &info) {
  return info.param == store_kind::sqlite ? "SQLite" : "PostgreSQL";
}

// The password in the URI of every PostgreSQL store of these tests. The
// test server lets its socket's users in without asking for one, so it
// is carried along unused; no page, answer or output line may show it.
inline const char *const URI_PASSWORD = "Pw-0f-the-st0re";

// A URI of the test server with the password put in after its user.
inline std::string with_password(const std::string &uri) {
  const size_t at = uri.find('@');
  return uri.substr(0, at) + ":" + URI_PASSWORD + uri.substr(at);
}

// The store of one test: a file made by vantrel-admin init-db, or a fresh
// database of the test server made from the schema. It is filled and read
// through the store's database library, so both get the same rows by the
// same statements; path is what --store names.
struct test_store {
  store_kind kind = store_kind::sqlite;
  std::string path;

  void make(store_kind k, const temp_install &t) {
    kind = k;
    if (k == store_kind::sqlite) {
      path = t.db_path;
      make_store(path);
      return;
    }
    pg_test_server &server = pg_test_server::get();
    if (!server.running()) throw std::runtime_error("no PostgreSQL server: " + server.problem());
    const std::string uri = server.fresh_database(true);
    if (uri.empty()) throw std::runtime_error("no fresh PostgreSQL database");
    path = with_password(uri);
  }

  // Runs statements (several, separated by ';') in one transaction.
  void sql(const std::string &script) const {
    DBHANDLE db = open();
    std::string problem;
    const int ok = db_run_script(db, script.c_str(), &problem);
    db_close_db(&db);
    if (!ok) throw std::runtime_error("sql failed: " + problem + " in " + script);
  }

  // One integer from a query; -999 when there is no row.
  long long query_int(const std::string &query) const {
    DBHANDLE db = open();
    int64_t v = -999;
    const bool ok = db_open_table(query.c_str(), "Test query failed", db) != 0;
    if (ok && !db_eof(db)) db_getint64_at(db, 0, &v);
    const std::string why = db_last_failure(db).reason;
    db_close_table(db);
    db_close_db(&db);
    if (!ok) throw std::runtime_error("query failed: " + why + " in " + query);
    return v;
  }

 private:
  static DBENG engine() {
    static DBENG e = [] {
      DBENG made = nullptr;
      db_init_englog(&made, nullptr);
      return made;
    }();
    return e;
  }
  DBHANDLE open() const {
    DBHANDLE db = nullptr;
    if (!db_init_db(engine(), path.c_str(), &db))
      throw std::runtime_error("cannot open the test store: " + db_last_failure(nullptr).reason);
    return db;
  }
};

// Holds the store locked against readers while it lives, as a writer
// that takes long would: on SQLite an exclusive transaction (the file
// back in the rollback journal first: in a write-ahead journal readers
// never wait), on PostgreSQL every table the pages read locked for
// access exclusively.
struct store_lock {
  sqlite3 *file = nullptr;
  PGconn *server = nullptr;

  explicit store_lock(const test_store &s) {
    if (s.kind == store_kind::sqlite) {
      if (sqlite3_open(s.path.c_str(), &file) != SQLITE_OK) throw std::runtime_error("no lock");
      // The journal changes only while nobody else has the file open.
      std::string mode;
      auto take = [](void *out, int, char **values, char **) {
        *static_cast<std::string *>(out) = values[0] ? values[0] : "";
        return 0;
      };
      if (sqlite3_exec(file, "PRAGMA journal_mode=DELETE", take, &mode, nullptr) != SQLITE_OK ||
          mode != "delete" ||
          sqlite3_exec(file, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) != SQLITE_OK)
        throw std::runtime_error("lock: journal " + mode + ": " + sqlite3_errmsg(file));
      return;
    }
    server = PQconnectdb(s.path.c_str());
    PGresult *r = PQexec(server,
                         "BEGIN; LOCK TABLE Sites, Workstations, XRef, Pages, Users, Userstat, "
                         "KeyWords, Parameter IN ACCESS EXCLUSIVE MODE");
    const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
    PQclear(r);
    if (!ok) throw std::runtime_error(std::string("lock: ") + PQerrorMessage(server));
  }
  ~store_lock() {
    if (file) {
      sqlite3_exec(file, "ROLLBACK", nullptr, nullptr, nullptr);
      sqlite3_close(file);
    }
    if (server) {
      PQclear(PQexec(server, "ROLLBACK"));
      PQfinish(server);
    }
  }
  store_lock(const store_lock &) = delete;
  store_lock &operator=(const store_lock &) = delete;
};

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

// A browser's side: one cookie jar, forms sent as a browser sends them
// (the sign-in form with the token and cookie that come with it).
struct web_client {
  std::string host = "127.0.0.1";
  int port = 8040;
  std::string cookie;  // "vantrel_session=..." once signed in
  // The sign-in form's cookie ("vantrel_signin=...") and token, fetched
  // with the form before the first sign-in.
  mutable std::string signin_cookie;
  mutable std::string signin_token;

  httplib::Client client() const {
    httplib::Client c(host, port);
    c.set_connection_timeout(5);
    c.set_read_timeout(10);
    return c;
  }
  httplib::Headers headers() const {
    httplib::Headers h;
    std::string all = cookie;
    if (!signin_cookie.empty()) all += (all.empty() ? "" : "; ") + signin_cookie;
    if (!all.empty()) h.emplace("Cookie", all);
    return h;
  }

  httplib::Result get(const std::string &path) const { return client().Get(path, headers()); }

  // The sign-in form as a browser that is not signed in gets it.
  void fetch_signin_form() const {
    httplib::Headers h;
    if (!signin_cookie.empty()) h.emplace("Cookie", signin_cookie);
    httplib::Result r = client().Get("/signin", h);
    if (!r) return;
    const std::string set = r->get_header_value("Set-Cookie");
    if (set.rfind("vantrel_signin=", 0) == 0) signin_cookie = set.substr(0, set.find(';'));
    std::smatch m;
    if (std::regex_search(r->body, m,
                          std::regex("name=\"signin_token\" value=\"([0-9a-f]{32})\"")))
      signin_token = m[1];
  }

  httplib::Result post(const std::string &path, const httplib::Params &form) const {
    httplib::Params sent = form;
    if (path == "/signin" && !form.count("signin_token")) {
      if (signin_token.empty()) fetch_signin_form();
      sent.emplace("signin_token", signin_token);
    }
    return client().Post(path, headers(), sent);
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
inline void seed_store(const test_store &store) {
  const long long today = today_int();
  const std::string d = std::to_string(today);
  std::time_t y = std::time(nullptr) - 86400;
  std::tm local{};
  localtime_r(&y, &local);
  const std::string yd =
      std::to_string((local.tm_year + 1900) * 10000 + (local.tm_mon + 1) * 100 + local.tm_mday);
  store.sql(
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

// A signed-out client and vantrel-web on a seeded store of its own, an
// SQLite file unless the test says otherwise.
class web_test_base : public ::testing::Test {
 protected:
  temp_install t{false};
  test_store store;
  web_program web;
  web_client browser;

  virtual store_kind kind() const { return store_kind::sqlite; }

  // Extra options for the program, before it starts.
  virtual std::vector<std::string> web_args() const {
    return {"--store", store.path, "--signin-wait", "2", "--busy-timeout", "300"};
  }
  // Its environment.
  virtual std::vector<std::string> web_env() const { return t.env(); }

  void SetUp() override {
    loopback_only();
    store.make(kind(), t);
    seed_store(store);
    web.start(web_args(), web_env());
  }

  void TearDown() override {
    if (!web.proc) return;
    EXPECT_EQ(web.stop(), 0) << "vantrel-web did not stop cleanly:\n" << web.proc->output;
    // Whatever happened, the store's password was never written out.
    EXPECT_EQ(web.proc->output.find(URI_PASSWORD), std::string::npos) << web.proc->output;
  }

  void sign_in() {
    httplib::Result r = browser.sign_in(OPERATOR, PASSWORD);
    ASSERT_EQ(status_of(r), 303) << (r ? r->body : "no answer");
  }
};

// The same tests on either store: TEST_P, and WEB_STORES(suite) once.
class web_test : public web_test_base, public ::testing::WithParamInterface<store_kind> {
 protected:
  store_kind kind() const override { return GetParam(); }
};

#define WEB_STORES(suite)                                                                     \
  INSTANTIATE_TEST_SUITE_P(Stores, suite,                                                     \
                           ::testing::Values(store_kind::sqlite, store_kind::postgres),      \
                           store_kind_name)
