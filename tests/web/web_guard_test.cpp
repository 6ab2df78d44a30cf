// The sign-in's guards: the throttle per name and per address, the
// sign-in form's token and the origin of every POST, and the cap on one
// account's sessions.
#include <fcntl.h>
#include <mqueue.h>

#include <thread>

#include "raw_http.h"
#include "sessions.h"
#include "throttle.h"
#include "web_fixture.h"

namespace {

const char *const SECOND = "second";
const char *const SECOND_PASSWORD = "2nd-pw";

std::string form_encoded(const std::vector<std::pair<std::string, std::string>> &fields) {
  std::string out;
  for (const auto &[k, v] : fields) {
    if (!out.empty()) out += '&';
    out += k + '=';
    for (unsigned char c : v) {
      if (std::isalnum(c) || c == '-' || c == '_' || c == '.') {
        out += static_cast<char>(c);
      } else {
        char hex[4];
        std::snprintf(hex, sizeof hex, "%%%02X", c);
        out += hex;
      }
    }
  }
  return out;
}

// A second operator beside the seeded one.
class web_guard : public web_test_base {
 protected:
  void SetUp() override {
    web_test_base::SetUp();
    store.sql("insert into Users (Name, Password, CapabilityCode, SetupType) values ('second', "
              "'2nd-pw', 1, 0)");
  }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(web.port); }
};

// 60 wrong passwords for one name, each from an address of its own, one
// after another: only the free tries are tried, every other one is
// answered at once with 429 and Retry-After. The right password waits
// for the same wait, then signs in; another name is never held up.
TEST_F(web_guard, OneNameFromManyAddressesIsThrottled) {
  web_client form;
  form.fetch_signin_form();
  ASSERT_FALSE(form.signin_token.empty());
  auto try_sign_in = [&](const std::string &name, const std::string &password,
                         const std::string &source) {
    return raw_exchange(web.port,
                        raw_form_post(web.port, "/signin", form.signin_cookie,
                                      form_encoded({{"signin_token", form.signin_token},
                                                    {"name", name},
                                                    {"password", password}})),
                        source);
  };
  int tried = 0, held = 0;
  for (int i = 0; i < 60; ++i) {
    const std::string source = "127.0.0." + std::to_string(10 + i);
    const auto start = std::chrono::steady_clock::now();
    const std::string answer = try_sign_in(OPERATOR, "guess-" + std::to_string(i), source);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(took, 1.0) << "try " << i << " was held";
    EXPECT_EQ(raw_header(answer, "Set-Cookie").find("vantrel_session"), std::string::npos);
    const int status = raw_status(answer);
    if (status == 401) {
      ++tried;
    } else {
      ASSERT_EQ(status, 429) << "try " << i << "\n" << answer.substr(0, 300);
      ++held;
      const int retry = std::atoi(raw_header(answer, "Retry-After").c_str());
      EXPECT_GE(retry, 1) << "try " << i;
      EXPECT_LE(retry, 2) << "try " << i;
    }
  }
  std::printf("60 wrong passwords from 60 addresses: %d tried, %d answered 429\n", tried, held);
  EXPECT_LE(tried, 20);
  EXPECT_EQ(tried + held, 60);

  // Another operator, from the same addresses, signs in.
  for (const char *source : {"127.0.0.10", "127.0.0.69"})
    EXPECT_EQ(raw_status(try_sign_in(SECOND, SECOND_PASSWORD, source)), 303) << source;

  // The right password while the wait runs: 429, not tried; after it: in.
  const std::string early = try_sign_in(OPERATOR, PASSWORD, "127.0.0.100");
  ASSERT_EQ(raw_status(early), 429);
  const int retry = std::atoi(raw_header(early, "Retry-After").c_str());
  std::this_thread::sleep_for(std::chrono::milliseconds(retry * 1000 + 200));
  const std::string in = try_sign_in(OPERATOR, PASSWORD, "127.0.0.101");
  EXPECT_EQ(raw_status(in), 303) << in.substr(0, 300);
  EXPECT_EQ(raw_header(in, "Set-Cookie").rfind("vantrel_session=", 0), 0u);
}

// The throttle's arithmetic, with the address and the clock given.
TEST(web_throttle, WaitsDoubleUpToTheCapPerNameAndPerAddress) {
  throttle_configure(5, 2);
  int64_t t = 1000;
  auto addr = [](int i) { return "10.0.0." + std::to_string(i); };
  // A name: four failures free, from four addresses; the fifth makes
  // every address wait 2 s for it, but not for another name.
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(throttle_wait(addr(i), "op", t), 0);
    throttle_failed(addr(i), "op", t);
  }
  throttle_failed(addr(4), "op", t);
  EXPECT_EQ(throttle_wait(addr(99), "op", t), 2);
  EXPECT_EQ(throttle_wait(addr(4), "other", t), 0);
  // Each failure after a wait doubles it, up to 15 minutes.
  const int64_t expected[] = {4, 8, 16, 32, 64, 128, 256, 512, 900, 900};
  for (int64_t want : expected) {
    t += throttle_wait(addr(1), "op", t);
    EXPECT_EQ(throttle_wait(addr(1), "op", t), 0);
    throttle_failed(addr(1), "op", t);
    EXPECT_EQ(throttle_wait(addr(2), "op", t), want);
  }
  // A success clears the name's count.
  t += 900;
  throttle_succeeded(addr(3), "op");
  throttle_failed(addr(3), "op", t);
  EXPECT_EQ(throttle_wait(addr(3), "op", t), 0);

  // An address: 19 failures with as many names are free, the 20th makes
  // it wait for every name; other addresses go on.
  throttle_configure(5, 2);
  for (int i = 0; i < 19; ++i) throttle_failed(addr(7), "name-" + std::to_string(i), t);
  EXPECT_EQ(throttle_wait(addr(7), "anyone", t), 0);
  throttle_failed(addr(7), "name-19", t);
  EXPECT_EQ(throttle_wait(addr(7), "anyone", t), 2);
  EXPECT_EQ(throttle_wait(addr(8), "anyone", t), 0);

  // A flood of new names and addresses does not push out a count that
  // makes someone wait; an hour without failures forgets it.
  throttle_configure(5, 60);
  for (int i = 0; i < 5; ++i) throttle_failed(addr(1), "op", t);
  for (int i = 0; i < 6000; ++i)
    throttle_failed("10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250),
                    "flood-" + std::to_string(i), t);
  EXPECT_EQ(throttle_wait(addr(2), "op", t), 60);
  EXPECT_EQ(throttle_wait(addr(2), "op", t + 60 + THROTTLE_FORGET_S), 0);
  throttle_failed(addr(2), "op", t + 60 + THROTTLE_FORGET_S);
  EXPECT_EQ(throttle_wait(addr(2), "op", t + 60 + THROTTLE_FORGET_S), 0);
}

// A POST another site makes a browser send gives no session and changes
// nothing; so does a sign-in without the form's own token.
TEST_F(web_guard, CrossSitePostsGiveNoSessionAndChangeNothing) {
  web_client form;
  form.fetch_signin_form();
  const std::string good_form = form_encoded(
      {{"signin_token", form.signin_token}, {"name", OPERATOR}, {"password", PASSWORD}});
  const std::string me = origin();
  struct {
    const char *what;
    std::string cookie, form, headers;
    int status;
  } signins[] = {
      {"Origin of another site", form.signin_cookie, good_form, "Origin: http://evil.test\r\n", 403},
      {"Origin null", form.signin_cookie, good_form, "Origin: null\r\n", 403},
      {"another site's port", form.signin_cookie, good_form, "Origin: http://127.0.0.1:1\r\n", 403},
      {"Referer of another site", form.signin_cookie, good_form,
       "Referer: http://evil.test/signin\r\n", 403},
      {"Referer beginning as ours", form.signin_cookie, good_form,
       "Referer: " + me + ".evil.test/\r\n", 403},
      {"Origin of another site, Referer ours", form.signin_cookie, good_form,
       "Origin: http://evil.test\r\nReferer: " + me + "/signin\r\n", 403},
      {"no token", form.signin_cookie,
       form_encoded({{"name", OPERATOR}, {"password", PASSWORD}}), "Origin: " + me + "\r\n", 403},
      {"another token", form.signin_cookie,
       form_encoded({{"signin_token", std::string(32, 'a')}, {"name", OPERATOR}, {"password", PASSWORD}}),
       "Origin: " + me + "\r\n", 403},
      {"no form cookie", "theme=dark", good_form, "Origin: " + me + "\r\n", 403},
      {"our Origin", form.signin_cookie, good_form, "Origin: " + me + "\r\n", 303},
      {"our Referer", form.signin_cookie, good_form, "Referer: " + me + "/signin\r\n", 303},
      {"neither (a script)", form.signin_cookie, good_form, "", 303},
  };
  for (const auto &c : signins) {
    const std::string answer =
        raw_exchange(web.port, raw_form_post(web.port, "/signin", c.cookie, c.form, c.headers));
    EXPECT_EQ(raw_status(answer), c.status) << c.what << "\n" << answer.substr(0, 400);
    const bool session = raw_header(answer, "Set-Cookie").rfind("vantrel_session=", 0) == 0;
    EXPECT_EQ(session, c.status == 303) << c.what;
  }

  // Signed in, the actions and the sign-out from another site.
  sign_in();
  const std::string token = browser.token();
  const std::string cookie = browser.cookie;
  const std::string action =
      form_encoded({{"token", token}, {"action", "site-block"}, {"address", "203.0.113.5"}});
  for (const char *path : {"/action", "/api/action", "/signout"}) {
    const std::string path_form = std::string(path) == "/signout" ? form_encoded({{"token", token}}) : action;
    for (const std::string &from : {std::string("Origin: http://evil.test\r\n"), std::string("Origin: null\r\n"),
                                    std::string("Referer: http://evil.test/x\r\n")}) {
      const std::string answer = raw_exchange(web.port, raw_form_post(web.port, path, cookie, path_form, from));
      EXPECT_EQ(raw_status(answer), 403) << path << " " << from;
    }
  }
  EXPECT_TRUE(take_queue(t).empty());
  EXPECT_EQ(status_of(browser.get("/api/session")), 200);
  // The same action from this site's own page is sent.
  const std::string ours = raw_exchange(
      web.port, raw_form_post(web.port, "/api/action", cookie, action, "Origin: " + me + "\r\n"));
  EXPECT_EQ(raw_status(ours), 202) << ours.substr(0, 400);
  EXPECT_EQ(take_queue(t).size(), 1u);
}

// One account signing in again and again ends its own oldest sessions,
// never another account's.
TEST_F(web_guard, SessionCapEndsOnlyThatAccountsOldest) {
  web_client other;
  ASSERT_EQ(status_of(other.sign_in(SECOND, SECOND_PASSWORD)), 303);
  std::vector<web_client> mine(MAX_SESSIONS_PER_ACCOUNT + 2);
  for (web_client &c : mine) ASSERT_EQ(status_of(c.sign_in(OPERATOR, PASSWORD)), 303);
  for (size_t i = 0; i < mine.size(); ++i)
    EXPECT_EQ(status_of(mine[i].get("/api/session")), i < 2 ? 401 : 200) << "session " << i;
  EXPECT_EQ(status_of(other.get("/api/session")), 200);
}

TEST(web_sessions, ManySignInsOfOneAccountLeaveOthersAlone) {
  session_info theirs, first, s, found;
  ASSERT_EQ(session_create(2, "theirs", 0, &theirs), 0);
  ASSERT_EQ(session_create(1, "mine", 0, &first), 0);
  std::vector<std::string> ids;
  for (int i = 0; i < 556; ++i) {
    ASSERT_EQ(session_create(1, "mine", 0, &s), 0);
    ids.push_back(s.id);
  }
  EXPECT_EQ(session_find(theirs.id, 1, &found), 1);
  EXPECT_EQ(session_find(first.id, 1, &found), 0);
  for (size_t i = 0; i < ids.size(); ++i)
    EXPECT_EQ(session_find(ids[i], 1, &found), i + MAX_SESSIONS_PER_ACCOUNT >= ids.size() ? 1 : 0)
        << i;
}

}  // namespace
