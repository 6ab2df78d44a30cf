// Signing in, on either store: nothing but the sign-in page before it,
// the session cookie's attributes and end, sign-out, and the wait after
// five failed tries.
#include <regex>
#include <thread>

#include "sessions.h"
#include "web_fixture.h"

namespace {

using web_signin = web_test;
WEB_STORES(web_signin);

// Everything a signed-in operator sees, asked for without a session: pages
// go to the sign-in page, the API and the feed answer 401, and no answer
// holds a text of the store.
TEST_P(web_signin, NothingButTheSignInPageBeforeSignIn) {
  struct {
    const char *path;
    int status;
  } cases[] = {
      {"/", 303},
      {"/sites", 303},
      {"/site/203.0.113.5", 303},
      {"/workstation/198.51.100.7", 303},
      {"/user/1", 303},
      {"/live", 303},
      {"/policy", 303},
      {"/blocked?top=5", 303},
      {"/nothing", 303},
      {"/static/app.js", 401},
      {"/api/dashboard", 401},
      {"/api/site/203.0.113.5", 401},
      {"/api/session", 401},
      {"/api/live", 401},
      {"/live/feed", 401},
      {"/api/report/sites", 401},
  };
  for (const auto &c : cases) {
    httplib::Result r = browser.get(c.path);
    ASSERT_TRUE(r) << c.path;
    EXPECT_EQ(r->status, c.status) << c.path;
    if (c.status == 303) {
      EXPECT_EQ(r->get_header_value("Location"), "/signin") << c.path;
    }
    EXPECT_EQ(r->body.find("example.test"), std::string::npos) << c.path;
    EXPECT_EQ(r->body.find("casino"), std::string::npos) << c.path;
  }
  // The actions, too.
  for (const char *path : {"/action", "/api/action", "/signout"}) {
    httplib::Result r = browser.post(path, {{"action", "site-block"}, {"address", "203.0.113.5"}});
    EXPECT_EQ(status_of(r), 401) << path;
  }
  // The sign-in page and its stylesheet are all there is.
  httplib::Result page = browser.get("/signin");
  ASSERT_EQ(status_of(page), 200);
  EXPECT_NE(page->body.find("<form method=\"post\" action=\"/signin\""), std::string::npos);
  EXPECT_EQ(page->body.find("/static/app.js"), std::string::npos);
  EXPECT_EQ(status_of(browser.get("/static/app.css")), 200);
}

TEST_P(web_signin, CookieIsHttpOnlyStrictAndEndsAfterEightHours) {
  httplib::Result r = browser.post("/signin", {{"name", OPERATOR}, {"password", PASSWORD}});
  ASSERT_EQ(status_of(r), 303);
  EXPECT_EQ(r->get_header_value("Location"), "/");
  const std::string cookie = r->get_header_value("Set-Cookie");
  EXPECT_TRUE(std::regex_match(cookie, std::regex("vantrel_session=[0-9a-f]{32}; .*"))) << cookie;
  for (const char *attribute : {"; HttpOnly", "; SameSite=Strict", "; Path=/", "; Max-Age=28800"})
    EXPECT_NE(cookie.find(attribute), std::string::npos) << attribute << " in " << cookie;

  // Each sign-in is a session of its own, with its own id and token.
  web_client other;
  ASSERT_EQ(status_of(other.sign_in(OPERATOR, PASSWORD)), 303);
  browser.cookie = cookie.substr(0, cookie.find(';'));
  EXPECT_NE(browser.cookie, other.cookie);
  const std::string token = browser.token();
  EXPECT_EQ(token.size(), 32u);
  EXPECT_NE(token, other.token());
  json session = browser.get_json("/api/session");
  EXPECT_EQ(session["user"]["name"], OPERATOR);
  EXPECT_GT(session["ends_in"].get<long long>(), 28790);
  EXPECT_LE(session["ends_in"].get<long long>(), 28800);
}

TEST(web_sessions, EndEightHoursAfterTheSignInWhateverTheUse) {
  session_info s;
  ASSERT_EQ(session_create(7, "operator", 1000, &s), 0);
  session_info found;
  EXPECT_EQ(session_find(s.id, 1000 + SESSION_LIFETIME_S - 1, &found), 1);
  EXPECT_EQ(found.user_id, 7);
  EXPECT_EQ(session_find(s.id, 1000 + SESSION_LIFETIME_S, &found), 0);
  // Gone for good, even asked with an earlier clock.
  EXPECT_EQ(session_find(s.id, 1000, &found), 0);
  EXPECT_EQ(SESSION_LIFETIME_S, 8 * 3600);
}

TEST(web_sessions, CookieHeaderAndTokenChecks) {
  const std::string id(32, 'a');
  EXPECT_EQ(cookie_session_id("vantrel_session=" + id), id);
  EXPECT_EQ(cookie_session_id("theme=dark; vantrel_session=" + id + "; other=1"), id);
  EXPECT_EQ(cookie_session_id("xvantrel_session=" + id), "");
  EXPECT_EQ(cookie_session_id("theme=dark"), "");
  session_info s;
  ASSERT_EQ(session_create(1, "x", 0, &s), 0);
  EXPECT_EQ(token_matches(s, s.token), 1);
  EXPECT_EQ(token_matches(s, ""), 0);
  EXPECT_EQ(token_matches(s, s.token.substr(0, 31)), 0);
  std::string wrong = s.token;
  wrong[31] = wrong[31] == '0' ? '1' : '0';
  EXPECT_EQ(token_matches(s, wrong), 0);
  // A made-up id of the right form finds nothing.
  session_info found;
  EXPECT_EQ(session_find(std::string(32, '0'), 0, &found), 0);
  EXPECT_EQ(session_find(s.id + "0", 0, &found), 0);
}

TEST_P(web_signin, WrongPasswordsAndTrackedUsersAreRefused) {
  struct {
    const char *name, *password;
  } cases[] = {
      {OPERATOR, "pa55 word"},  // one byte off
      {OPERATOR, ""},           // empty
      {"Operator", PASSWORD},   // names compare exactly
      {"nobody", PASSWORD},
      {"alice/RADUSER", "alice/RADUSER"},  // a row the monitor made: no secret
      {"operator' OR '1'='1", "x' OR '1'='1"},
  };
  int failures = 0;
  for (const auto &c : cases) {
    httplib::Result r = browser.post("/signin", {{"name", c.name}, {"password", c.password}});
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, 401) << c.name << " / " << c.password;
    EXPECT_FALSE(r->has_header("Set-Cookie")) << c.name;
    EXPECT_NE(r->body.find("wrong"), std::string::npos) << c.name;
    // A good sign-in clears the count before the fifth failure would
    // start the wait.
    if (++failures % 4 == 0) {
      ASSERT_EQ(status_of(web_client().sign_in(OPERATOR, PASSWORD)), 303);
    }
  }
  // Neither the right password nor a wrong one is ever written out.
  ASSERT_EQ(web.stop(), 0);
  for (const char *secret : {PASSWORD, "pa55 word", "x' OR '1'='1"})
    EXPECT_EQ(web.proc->output.find(secret), std::string::npos) << secret;
}

TEST_P(web_signin, SignOutEndsTheSessionAndNeedsTheToken) {
  sign_in();
  const std::string token = browser.token();
  EXPECT_EQ(status_of(browser.post("/signout", {})), 403);
  EXPECT_EQ(status_of(browser.post("/signout", {{"token", std::string(32, '0')}})), 403);
  EXPECT_EQ(status_of(browser.get("/")), 200);
  httplib::Result r = browser.post("/signout", {{"token", token}});
  ASSERT_EQ(status_of(r), 303);
  EXPECT_NE(r->get_header_value("Set-Cookie").find("Max-Age=0"), std::string::npos);
  // The old cookie is worth nothing now.
  EXPECT_EQ(status_of(browser.get("/")), 303);
  EXPECT_EQ(status_of(browser.get("/api/session")), 401);
}

// Five failures from one address make it wait (here two seconds, set by
// --signin-wait), even with the right password; then it may try again.
TEST_P(web_signin, FiveFailuresFromOneAddressWait) {
  for (int i = 1; i <= 4; ++i)
    EXPECT_EQ(status_of(browser.sign_in(OPERATOR, "wrong")), 401) << "try " << i;
  httplib::Result fifth = browser.sign_in(OPERATOR, "wrong");
  ASSERT_EQ(status_of(fifth), 429);
  EXPECT_NE(fifth->body.find("Too many failed sign-ins"), std::string::npos);
  httplib::Result right = browser.sign_in(OPERATOR, PASSWORD);
  ASSERT_EQ(status_of(right), 429);
  EXPECT_FALSE(right->has_header("Set-Cookie"));
  const int retry = std::stoi(right->get_header_value("Retry-After"));
  EXPECT_GE(retry, 1);
  EXPECT_LE(retry, 2);
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  EXPECT_EQ(status_of(browser.sign_in(OPERATOR, PASSWORD)), 303);
}

}  // namespace
