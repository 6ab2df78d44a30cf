// Every page and API answer on a store filled by the test, an SQLite file
// and a PostgreSQL database alike: what each shows, texts of the store
// shown as text (HTML) and as exact strings (JSON), every parameter
// checked, a locked or missing store, the store's password shown nowhere,
// and the request size limit.
#include <chrono>
#include <sstream>

#include "html.h"
#include "params.h"
#include "web_fixture.h"

namespace {

class web_pages : public web_test {
 protected:
  void SetUp() override {
    web_test::SetUp();
    sign_in();
  }

  std::string page(const std::string &path, int expect = 200) const {
    httplib::Result r = browser.get(path);
    EXPECT_EQ(status_of(r), expect) << path << "\n" << (r ? r->body : "");
    if (!r) return {};
    EXPECT_EQ(r->get_header_value("Content-Type"), "text/html; charset=utf-8") << path;
    return r->body;
  }
};
WEB_STORES(web_pages);

bool has(const std::string &text, const std::string &part) {
  return text.find(part) != std::string::npos;
}

// Each page, with something it must show from the store.
TEST_P(web_pages, EveryPageShowsItsRows) {
  const std::string today = dashed(today_int());
  struct {
    std::string path;
    std::vector<std::string> shows;
  } cases[] = {
      {"/",
       {"Top sites", "www.example.test", "pc-7", "alice/RADUSER", "Automatic blocks",
        "figure class=\"chart\"", "data-accesses=\"0,0,0,0,0,0,0,0,0,1,2,1,0"}},
      {"/sites", {"www.example.test", "/site/203.0.113.5"}},
      {"/workstations", {"/workstation/198.51.100.8", "pc-7"}},
      {"/users", {"/user/2", "alice/RADUSER"}},
      {"/pages", {"HTTP:/index.html", "HTTP:/casino"}},
      {"/blocked", {"/workstation/198.51.100.7", "/site/203.0.113.6"}},
      {"/days", {today, "figure class=\"chart\""}},
      {"/hours", {today, "figure class=\"chart\""}},
      {"/site/203.0.113.5",
       {"www.example.test", "HTTP:/index.html", "Newest accesses", "value=\"site-block\"",
        "/workstation/198.51.100.8"}},
      {"/site/203.0.113.8", {"held.example.test", "value=\"site-open\""}},
      {"/workstation/198.51.100.7",
       {"pc-7", "restricted", "value=\"workstation-open\"", "/site/203.0.113.6", "/user/2"}},
      {"/workstation/198.51.100.8", {"value=\"workstation-restrict\""}},
      {"/user/2", {"alice/RADUSER", "/site/203.0.113.5", "HTTP:/casino"}},
      {"/live", {"id=\"live\"", "HTTP:/index.html", "live-pause"}},
      {"/policy", {"held.example.test", "quiet.example.test", "pc-7", "casino", "poker", "adult"}},
  };
  for (const auto &c : cases) {
    const std::string body = page(c.path);
    for (const std::string &part : c.shows) EXPECT_TRUE(has(body, part)) << c.path << ": " << part;
    EXPECT_TRUE(has(body, "<script src=\"/static/app.js\" defer></script>")) << c.path;
  }
}

// The JSON behind the pages: the same rows and figures.
TEST_P(web_pages, ApiAnswersCarryTheFigures) {
  json d = browser.get_json("/api/dashboard");
  EXPECT_EQ(d["totals"]["accesses"], 4);
  EXPECT_EQ(d["totals"]["blocked"], 1);
  ASSERT_EQ(d["hours"].size(), 24u);
  EXPECT_EQ(d["hours"][10]["accesses"], 2);
  EXPECT_EQ(d["hours"][10]["blocked"], 1);
  EXPECT_EQ(d["days"].size(), 2u);
  EXPECT_EQ(d["top_sites"][0]["address"], "203.0.113.5");
  EXPECT_EQ(d["top_sites"][0]["accesses"], 3);
  ASSERT_EQ(d["automatic_blocks"].size(), 1u);
  EXPECT_EQ(d["automatic_blocks"][0]["address"], "203.0.113.6");

  json site = browser.get_json("/api/site/203.0.113.5");
  EXPECT_EQ(site["site"]["state"], "open");
  EXPECT_EQ(site["totals"]["accesses"], 5);
  ASSERT_EQ(site["recent"].size(), 5u);
  EXPECT_EQ(site["recent"][0]["time"], 111111);  // newest first
  EXPECT_EQ(site["recent"][0]["workstation"]["address"], "198.51.100.8");
  // Dates narrow every part of the page.
  json narrowed = browser.get_json("/api/site/203.0.113.5?from=" + dashed(today_int()));
  EXPECT_EQ(narrowed["totals"]["accesses"], 3);
  EXPECT_EQ(narrowed["recent"].size(), 3u);

  json ws = browser.get_json("/api/workstation/198.51.100.7");
  EXPECT_EQ(ws["workstation"]["restricted"], true);
  EXPECT_EQ(ws["sites"].size(), 2u);
  json user = browser.get_json("/api/user/2");
  EXPECT_EQ(user["user"]["name"], "alice/RADUSER");
  EXPECT_EQ(user["totals"]["accesses"], 2);
  EXPECT_FALSE(user["user"].contains("password"));
  EXPECT_FALSE(has(user.dump(), "pa55"));

  json policy = browser.get_json("/api/policy");
  EXPECT_EQ(policy["blocked_sites"].size(), 2u);
  EXPECT_EQ(policy["unmonitored_sites"][0]["address"], "203.0.113.7");
  EXPECT_EQ(policy["keyword_groups"][0]["words"], json({"casino", "poker"}));
  EXPECT_EQ(policy["monitor"]["running"], false);

  json top = browser.get_json("/api/report/sites?top=1");
  ASSERT_EQ(top["rows"].size(), 1u);
  EXPECT_EQ(top["rows"][0]["accesses"], 5);
  json by_ws = browser.get_json("/api/report/pages?workstation=198.51.100.8");
  EXPECT_EQ(by_ws["rows"].size(), 2u);

  json live = browser.get_json("/api/live?limit=2");
  ASSERT_EQ(live["accesses"].size(), 2u);
  EXPECT_EQ(live["accesses"][1]["id"], live["newest"]);  // oldest first
  json after = browser.get_json("/api/live?after=" + std::to_string(live["newest"].get<int>() - 1));
  EXPECT_EQ(after["accesses"].size(), 1u);
}

// A site name and a page title holding markup are text on every page, and
// the exact string in JSON, whose text carries no markup either.
TEST_P(web_pages, StoreTextsAreEscaped) {
  for (const char *path :
       {"/", "/site/203.0.113.5", "/site/203.0.113.6", "/pages", "/sites", "/live", "/policy",
        "/workstation/198.51.100.7", "/user/2", "/blocked"}) {
    const std::string body = page(path);
    EXPECT_TRUE(has(body, SCRIPT_ESCAPED)) << path;
    EXPECT_FALSE(has(body, SCRIPT_TEXT)) << path;
    EXPECT_FALSE(has(body, "alert(1)</")) << path;
  }
  // The title of the site's own page, too.
  EXPECT_TRUE(has(page("/site/203.0.113.6"), std::string("<title>Site ") + SCRIPT_ESCAPED));
  // Quotes in a name cannot end an attribute.
  const std::string ws = page("/workstations");
  EXPECT_TRUE(has(ws, "pc&quot;8&#39;&amp;"));
  EXPECT_FALSE(has(ws, "pc\"8"));

  for (const char *path :
       {"/api/site/203.0.113.6", "/api/report/pages", "/api/live", "/api/dashboard"}) {
    httplib::Result r = browser.get(path);
    ASSERT_EQ(status_of(r), 200) << path;
    EXPECT_FALSE(has(r->body, "<")) << path;
    EXPECT_TRUE(has(r->body, "\\u003cscript\\u003e")) << path;
    EXPECT_TRUE(has(json::parse(r->body).dump(), "\"<script>alert(1)</script>\"")) << path;
  }
  EXPECT_EQ(browser.get_json("/api/site/203.0.113.6")["site"]["name"], SCRIPT_TEXT);
}

// Unknown things are 404; bad values 400, and the answer says which.
TEST_P(web_pages, BadParametersAndUnknownRows) {
  struct {
    const char *path;
    int status;
    const char *says;
  } cases[] = {
      {"/site/203.0.113.99", 404, "no site at 203.0.113.99"},
      {"/site/www.example.test", 404, "dotted IPv4"},
      {"/site/203.0.113.5.1", 404, "dotted IPv4"},
      {"/workstation/198.51.100.99", 404, "no workstation"},
      {"/user/999", 404, "no user 999"},
      {"/user/abc", 404, "by its number"},
      {"/user/0", 404, "by its number"},
      {"/no/such/page", 404, "no such page"},
      {"/sites?from=2024-02-30", 400, "from: &#39;2024-02-30&#39; is not a date"},
      {"/sites?to=yesterday", 400, "to: &#39;yesterday&#39;"},
      {"/sites?from=2024-05-02&to=2024-05-01", 400, "from comes after to"},
      {"/sites?top=0", 400, "top"},
      {"/sites?top=1001", 400, "top"},
      {"/sites?top=-5", 400, "top"},
      {"/sites?site=203.0.113", 400, "site"},
      {"/sites?workstation=1.2.3.256", 400, "workstation"},
      {"/sites?bogus=1", 400, "unknown parameter &#39;bogus&#39;"},
      {"/sites?top=5&top=6", 400, "given twice"},
      {"/?day=2024-13-01", 400, "day"},
      {"/site/203.0.113.5?from=20240231", 400, "from"},
      {"/site/203.0.113.5?top=3", 400, "unknown parameter"},
      {"/policy?x=1", 400, "unknown parameter"},
      {"/sites?from=%3Cscript%3E", 400, "&lt;script&gt;"},
  };
  for (const auto &c : cases) {
    const std::string body = page(c.path, c.status);
    EXPECT_TRUE(has(body, c.says)) << c.path << "\n" << body;
    EXPECT_FALSE(has(body, "<script>")) << c.path;
  }
  // The API answers the same in JSON.
  struct {
    const char *path;
    int status;
  } api[] = {
      {"/api/site/203.0.113.99", 404},      {"/api/user/abc", 404},
      {"/api/report/sites?to=x", 400},      {"/api/live?after=-1", 400},
      {"/api/live?limit=501", 400},         {"/api/report/nothing", 404},
      {"/api/dashboard?day=20241301", 400},
  };
  for (const auto &c : api) {
    json j = browser.get_json(c.path, c.status);
    EXPECT_EQ(j["status"], c.status) << c.path;
    EXPECT_TRUE(j["error"].is_string()) << c.path;
  }
}

TEST_P(web_pages, RequestOverSixtyFourKilobytesIsRefused) {
  const std::string big(70 * 1024, 'a');
  // Before the sign-in and after it.
  EXPECT_EQ(status_of(web_client().post("/signin", {{"name", OPERATOR}, {"password", big}})), 413);
  httplib::Result r = browser.post("/action", {{"token", browser.token()},
                                               {"action", "site-block"},
                                               {"address", "203.0.113.5"},
                                               {"back", big}});
  EXPECT_EQ(status_of(r), 413);
  // Just under the limit is an ordinary request, refused here only for
  // its missing token.
  const std::string fits(60 * 1024, 'a');
  EXPECT_EQ(status_of(browser.client().Post("/api/action", browser.headers(), fits, "text/plain")),
            403);
}

TEST_P(web_pages, LockedStoreGivesAnErrorPageNotAWait) {
  {
    store_lock lock(store);
    const auto start = std::chrono::steady_clock::now();
    const std::string body = page("/", 503);
    EXPECT_TRUE(has(body, "The store is busy")) << body;
    json j = browser.get_json("/api/site/203.0.113.5", 503);
    EXPECT_TRUE(has(j["error"].get<std::string>(), "busy")) << j.dump();
    // Two pages with a busy time-out of 300 ms each: nowhere near a hang.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  }
  page("/");
}

// No page, error page or API answer names the store with its password.
TEST_P(web_pages, TheStoresPasswordIsShownNowhere) {
  std::vector<std::string> bodies;
  for (const char *path : {"/", "/sites", "/workstations", "/users", "/pages", "/blocked", "/days",
                           "/hours", "/site/203.0.113.5", "/workstation/198.51.100.7", "/user/2",
                           "/live", "/policy", "/site/203.0.113.99", "/no/such/page",
                           "/api/dashboard", "/api/policy", "/api/live", "/api/session",
                           "/api/report/sites", "/api/site/203.0.113.5", "/api/user/1",
                           "/api/user/999", "/static/app.js"}) {
    httplib::Result r = browser.get(path);
    ASSERT_TRUE(r) << path;
    bodies.push_back(path + std::string(": ") + r->body);
  }
  {
    // The store's failures are worded with its name.
    store_lock lock(store);
    for (const char *path : {"/", "/api/policy"}) {
      httplib::Result r = browser.get(path);
      ASSERT_TRUE(r) << path;
      bodies.push_back(std::string("locked ") + path + ": " + r->body);
    }
  }
  for (const std::string &b : bodies) EXPECT_FALSE(has(b, URI_PASSWORD)) << b;
}

// A file that is not there is said to be missing.
class web_missing_store : public web_test_base {
 protected:
  std::vector<std::string> web_args() const override {
    return {"--store", t.root + "/nowhere/KWData.mdb"};
  }
};

TEST_F(web_missing_store, SignInSaysTheStoreCannotBeOpened) {
  httplib::Result r = browser.sign_in(OPERATOR, PASSWORD);
  ASSERT_EQ(status_of(r), 503);
  EXPECT_TRUE(has(r->body, "no store at " + t.root + "/nowhere/KWData.mdb"));
  // Said once when it started, too.
  EXPECT_TRUE(has(web.proc->output, "vantrel-web: the store cannot be opened: no store at "))
      << web.proc->output;
}

// A database the server refuses, or one without a store's tables: one
// line when the program starts, and the same reason where a page needs
// the store, the password in neither.
class web_uri_store_problems : public web_test_base {
 protected:
  std::string uri;
  std::vector<std::string> web_args() const override { return {"--store", uri}; }
  void SetUp() override { loopback_only(); }
  void start() { web.start(web_args(), web_env()); }
  // The program's lines that mention the store.
  std::vector<std::string> store_lines() {
    web.proc->pump(200);
    std::vector<std::string> out;
    std::istringstream in(web.proc->output);
    for (std::string line; std::getline(in, line);)
      if (has(line, "store")) out.push_back(line);
    return out;
  }
};

TEST_F(web_uri_store_problems, ARefusedLoginIsOneLineWithoutThePassword) {
  pg_test_server &server = pg_test_server::get();
  ASSERT_TRUE(server.running()) << server.problem();
  uri = server.uri("postgres", "nobody", URI_PASSWORD);
  start();
  const std::vector<std::string> lines = store_lines();
  ASSERT_EQ(lines.size(), 2u) << web.proc->output;  // the refusal, then "serving ... from"
  EXPECT_TRUE(has(lines[0], "vantrel-web: the store cannot be opened: postgresql://nobody:***@"))
      << lines[0];
  EXPECT_TRUE(has(lines[0], "role \"nobody\" does not exist")) << lines[0];
  EXPECT_TRUE(has(lines[1], "serving")) << lines[1];
  httplib::Result r = browser.sign_in(OPERATOR, PASSWORD);
  ASSERT_EQ(status_of(r), 503);
  EXPECT_TRUE(has(r->body, "role &quot;nobody&quot; does not exist")) << r->body;
  EXPECT_FALSE(has(r->body, URI_PASSWORD));
}

// libpq quotes the piece of a URI it cannot read, here the password.
TEST_F(web_uri_store_problems, AMalformedUriIsOneLineWithoutThePassword) {
  const std::string password = std::string(URI_PASSWORD) + "%zz";
  uri = "postgresql://vantrel:" + password + "@/postgres?host=" + t.root;
  start();
  const std::vector<std::string> lines = store_lines();
  ASSERT_EQ(lines.size(), 2u) << web.proc->output;
  EXPECT_TRUE(has(lines[0], "postgresql://vantrel:***@/postgres?host=" + t.root + ": invalid "))
      << lines[0];
  httplib::Result r = browser.sign_in(OPERATOR, PASSWORD);
  ASSERT_EQ(status_of(r), 503);
  EXPECT_TRUE(has(r->body, "percent-encoded")) << r->body;
  for (const std::string &text : {web.proc->output, r->body})
    EXPECT_FALSE(has(text, URI_PASSWORD)) << text;
}

TEST_F(web_uri_store_problems, ADatabaseWithoutTheTablesIsOneLine) {
  pg_test_server &server = pg_test_server::get();
  ASSERT_TRUE(server.running()) << server.problem();
  uri = with_password(server.fresh_database(false));
  start();
  const std::vector<std::string> lines = store_lines();
  ASSERT_EQ(lines.size(), 2u) << web.proc->output;
  EXPECT_TRUE(has(lines[0], "vantrel-web: the store postgresql://vantrel:***@")) << lines[0];
  EXPECT_TRUE(has(lines[0], "has no table Sites: it is no Vantrel store")) << lines[0];
  httplib::Result r = browser.sign_in(OPERATOR, PASSWORD);
  ASSERT_EQ(status_of(r), 503);
  EXPECT_TRUE(has(r->body, "has no table Sites; vantrel-admin init-db makes")) << r->body;
  EXPECT_FALSE(has(r->body, URI_PASSWORD));
}

// Without --store the registry names the store: its Store (a URI) when
// there, else its Path and KWData.mdb.
class web_registry_store : public web_test {
 protected:
  std::vector<std::string> web_args() const override { return {}; }
  void SetUp() override {
    loopback_only();
    store.make(kind(), t);
    seed_store(store);
    if (kind() == store_kind::postgres) {
      std::string reg = t.default_registry("198.51.100.1");
      const std::string path_line = "\"Path\"=";
      reg.insert(reg.find(path_line), "\"Store\"=\"" + store.path + "\"\r\n");
      t.write_registry(reg);
    }
    web.start(web_args(), web_env());
  }
};
WEB_STORES(web_registry_store);

TEST_P(web_registry_store, TheRegistryNamesTheStore) {
  sign_in();
  EXPECT_EQ(browser.get_json("/api/site/203.0.113.5")["site"]["name"], "www.example.test");
  EXPECT_TRUE(has(web.proc->output, "from the store " + db_store_name(store.path)))
      << web.proc->output;
}

// VANTREL_STORE, when there, comes before the registry (whose Path here
// names a folder without a store).
class web_environment_store : public web_test {
 protected:
  std::vector<std::string> web_args() const override { return {}; }
  std::vector<std::string> web_env() const override {
    std::vector<std::string> env = web_test::web_env();
    env.push_back("VANTREL_STORE=" + store.path);
    return env;
  }
  void SetUp() override {
    std::string reg = t.default_registry("198.51.100.1");
    const size_t at = reg.find(t.install_dir);
    reg.replace(at, t.install_dir.size(), t.root + "/nowhere/");
    t.write_registry(reg);
    web_test::SetUp();
  }
};
WEB_STORES(web_environment_store);

TEST_P(web_environment_store, TheEnvironmentNamesTheStore) {
  sign_in();
  EXPECT_EQ(browser.get_json("/api/site/203.0.113.5")["site"]["name"], "www.example.test");
  EXPECT_TRUE(has(web.proc->output, "from the store " + db_store_name(store.path)))
      << web.proc->output;
}

TEST(web_params, DatesAddressesAndCounts) {
  struct {
    const char *text;
    int32_t date;  // 0: refused
  } dates[] = {
      {"2024-02-29", 20240229}, {"20240229", 20240229},
      {"1970-01-01", 19700101}, {"2023-02-29", 0},
      {"2024-04-31", 0},        {"2024-13-01", 0},
      {"2024-00-10", 0},        {"2024-1-01", 0},
      {"2024-01-1", 0},         {"", 0},
      {"2024-02-29x", 0},       {"19691231", 0},
      {"2024/02/29", 0},        {"+0240229", 0},
      {"2024-02-2 ", 0},
  };
  for (const auto &c : dates) {
    int32_t out = -1;
    EXPECT_EQ(parse_date(c.text, &out), c.date ? 1 : 0) << c.text;
    if (c.date) {
      EXPECT_EQ(out, c.date) << c.text;
    }
  }
  // Only the declared length is read.
  int32_t out = 0;
  EXPECT_EQ(parse_date(std::string_view("2024-02-29999", 10), &out), 1);

  std::string dotted;
  EXPECT_EQ(parse_address("010.000.000.001", &dotted), 1);
  EXPECT_EQ(dotted, "10.0.0.1");
  for (const char *bad : {"", "1.2.3", "1.2.3.4.5", "256.1.1.1", "1.2.3.4 ", " 1.2.3.4", "a.b.c.d"})
    EXPECT_EQ(parse_address(bad, &dotted), 0) << bad;

  int64_t n = 0;
  EXPECT_EQ(parse_count("1000", 1, 1000, &n), 1);
  for (const char *bad : {"0", "1001", "-1", "+5", "5x", "", "99999999999999999999"})
    EXPECT_EQ(parse_count(bad, 1, 1000, &n), 0) << bad;
  EXPECT_EQ(add_days(20240301, -1), 20240229);
  EXPECT_EQ(add_days(20241231, 1), 20250101);
}

TEST(web_html, EscapesTheFiveCharacters) {
  EXPECT_EQ(html_escape("<a href=\"x\" title='y'>&amp;</a>"),
            "&lt;a href=&quot;x&quot; title=&#39;y&#39;&gt;&amp;amp;&lt;/a&gt;");
  EXPECT_EQ(html_escape(std::string("a\0b", 3)), std::string("a\0b", 3));
  EXPECT_EQ(html_escape("\xc3\xb6"), "\xc3\xb6");
}

}  // namespace
