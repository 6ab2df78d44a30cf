// IPv6 sites and workstations in vantrel-web, on both stores: their pages
// by any text form of the address (percent-encoded too), the links the
// pages write for them and back again, the reports' filters, the policy
// list's order and its form, and a listener on an IPv6 address.
#include <fcntl.h>
#include <mqueue.h>

#include "html.h"
#include "options.h"
#include "params.h"
#include "raw_http.h"
#include "web_fixture.h"

namespace {

TEST(web_ipv6_params, AddressesComeBackInTheStoresForm) {
  const std::pair<const char *, const char *> good[] = {
      {"2001:db8::5", "2001:db8::5"},
      {"2001:DB8:0000:0:0:0:0:5", "2001:db8::5"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"2001:db8:0:1:0:0:0:1", "2001:db8:0:1::1"},
      {"::", "::"},
      {"::ffff:203.0.113.5", "203.0.113.5"},
      {"203.000.113.005", "203.0.113.5"},
  };
  for (const auto &[text, stored] : good) {
    std::string out;
    EXPECT_EQ(parse_address(text, &out), 1) << text;
    EXPECT_EQ(out, stored) << text;
  }
  for (const char *bad : {"2001:db8::5%eth0", "[2001:db8::5]", "2001:db8::/32", "2001:db8:::5",
                          ":::", "2001:db8::5 ", "1:2:3:4:5:6:7:8:9"}) {
    std::string out = "untouched";
    EXPECT_EQ(parse_address(bad, &out), 0) << bad;
    EXPECT_EQ(out, "untouched");
  }
  // Only the declared length is read.
  std::string out;
  EXPECT_EQ(parse_address(std::string_view("2001:db8::5::1", 11), &out), 1);
  EXPECT_EQ(out, "2001:db8::5");

  // Links: the characters of address texts as they are, anything else
  // encoded so that it stays in its segment.
  EXPECT_EQ(site_href("2001:db8::5"), "/site/2001:db8::5");
  EXPECT_EQ(workstation_href("203.0.113.5"), "/workstation/203.0.113.5");
  EXPECT_EQ(path_segment("fe80::1%eth0/x?y#z \"<"), "fe80::1%25eth0%2Fx%3Fy%23z%20%22%3C");
}

TEST(web_ipv6_params, TheListenOptionTakesAnIPv6AddressInBrackets) {
  const std::tuple<const char *, const char *, int> good[] = {
      {"127.0.0.1:8040", "127.0.0.1", 8040},
      {"010.0.0.1:80", "10.0.0.1", 80},
      {"[::1]:8040", "::1", 8040},
      {"[2001:DB8::0:1]:443", "2001:db8::1", 443},
      {"[::ffff:127.0.0.1]:8040", "127.0.0.1", 8040},
  };
  for (const auto &[listen, host, port] : good) {
    SCOPED_TRACE(listen);
    web_options o;
    std::string error;
    std::string arg = listen;
    char program[] = "vantrel-web", option[] = "--listen";
    char *argv[] = {program, option, arg.data()};
    ASSERT_EQ(parse_web_options(3, argv, &o, &error), 0) << error;
    EXPECT_EQ(o.host, host);
    EXPECT_EQ(o.port, port);
  }
}

// The seeded store and, beside its IPv4 rows:
//   site 5 2001:db8::5 v6.example.test, operator-blocked; page 4
//   site 6 2001:db8::1:0:0:5 (differs from site 5 by a run), blocked too
//   workstation 3 2001:db8::7 pc-v6, restricted
//   accesses today: 3 of workstation 3 at site 5 (1 blocked), 1 of
//   workstation 1 at site 5, 1 of workstation 3 at site 1
void seed_ipv6(const test_store &store) {
  const std::string d = std::to_string(today_int());
  store.sql(
      "insert into Sites (SiteAddress, SiteName, UsageLevel, MonitorLevel, BlockedDate) values "
      "('2001:db8::5', 'v6.example.test', 2, 1, " + d + "), "
      "('2001:db8::1:0:0:5', 'other.example.test', 2, 1, " + d + ");"
      "insert into Workstations (WorkstationAddress, WorkstationName, UsageLevel, LType) values "
      "('2001:db8::7', 'pc-v6', 1, 'L');"
      "insert into Pages (SiteId, PageTitle, DateInt) values (5, 'HTTP:/v6-home', " + d + ");"
      "insert into XRef (WorkStationId, SiteId, PageId, UserId, Violation, DateInt, TimeInt) "
      "values (3, 5, 4, 0, 0, " + d + ", 120000), (3, 5, 4, 0, 1, " + d + ", 120100), "
      "(3, 5, 4, 0, 0, " + d + ", 120200), (1, 5, 4, 0, 0, " + d + ", 120300), "
      "(3, 1, 1, 0, 0, " + d + ", 120400);");
}

class web_ipv6 : public web_test {
 protected:
  void SetUp() override {
    web_test::SetUp();
    seed_ipv6(store);
  }
};
WEB_STORES(web_ipv6);

TEST_P(web_ipv6, EntityPagesAnswerToEveryFormOfTheAddress) {
  sign_in();
  struct page_case {
    const char *path;
    const char *kind;     // the JSON's key
    const char *address;  // as stored
    const char *name;
  };
  const page_case cases[] = {
      {"/site/2001:db8::5", "site", "2001:db8::5", "v6.example.test"},
      {"/site/2001%3Adb8%3A%3A5", "site", "2001:db8::5", "v6.example.test"},
      {"/site/2001%3adb8%3a%3a5", "site", "2001:db8::5", "v6.example.test"},
      {"/site/2001:DB8:0:0:0:0:0:5", "site", "2001:db8::5", "v6.example.test"},
      {"/site/2001:db8:0:0:1::5", "site", "2001:db8::1:0:0:5", "other.example.test"},
      {"/site/::ffff:203.0.113.5", "site", "203.0.113.5", "www.example.test"},
      {"/site/203.000.113.005", "site", "203.0.113.5", "www.example.test"},
      {"/workstation/2001:db8::7", "workstation", "2001:db8::7", "pc-v6"},
      {"/workstation/2001%3ADB8%3A%3A0%3A7", "workstation", "2001:db8::7", "pc-v6"},
  };
  for (const page_case &c : cases) {
    SCOPED_TRACE(c.path);
    const json j = browser.get_json(std::string("/api") + c.path);
    ASSERT_TRUE(j.is_object());
    EXPECT_EQ(j[c.kind]["address"], c.address) << j.dump();
    EXPECT_EQ(j[c.kind]["name"], c.name);
    httplib::Result page = browser.get(c.path);
    ASSERT_EQ(status_of(page), 200);
    const std::string kind = c.kind;
    const std::string title = std::string(kind == "site" ? "Site " : "Workstation ") + c.name +
                              " (" + c.address + ")";
    EXPECT_NE(page->body.find("<title>" + title), std::string::npos) << page->body;
  }
  // The site's own counts are its rows, not those of the site one run apart.
  const json site = browser.get_json("/api/site/2001:db8::5");
  EXPECT_EQ(site["totals"]["accesses"], 4) << site.dump();
  EXPECT_EQ(site["totals"]["blocked"], 1) << site.dump();
  EXPECT_EQ(site["recent"].size(), 4u);
  EXPECT_EQ(site["recent"][0]["workstation"]["address"], "198.51.100.7");
  const json ws = browser.get_json("/api/workstation/2001:db8::7");
  EXPECT_EQ(ws["totals"]["accesses"], 4) << ws.dump();
  EXPECT_EQ(ws["workstation"]["restricted"], true);
}

TEST_P(web_ipv6, TextsThatAreNoAddressAreNotFound) {
  sign_in();
  const char *const paths[] = {
      "/site/2001:db8::5%25eth0", "/site/2001:db8::%2F32", "/site/%5B2001:db8::5%5D",
      "/site/2001:db8:::5",       "/site/2001:db8::5::1",  "/workstation/2001:db8::7:",
      "/site/2001:db8::6",  // an address, but no row
  };
  for (const char *path : paths) {
    SCOPED_TRACE(path);
    EXPECT_EQ(status_of(browser.get(path)), 404);
    const json j = browser.get_json(std::string("/api") + path, 404);
    EXPECT_TRUE(j.contains("error")) << j.dump();
  }
  const json bad = browser.get_json("/api/report/sites?site=2001:db8::5%25eth0", 400);
  EXPECT_NE(bad["error"].get<std::string>().find(
                "site: '2001:db8::5%eth0' is not a dotted IPv4 address or an IPv6 address: a "
                "zone (from the %) names an interface, not an address"),
            std::string::npos)
      << bad.dump();
  const json zone = browser.get_json("/api/workstation/fe80::7%25eth0", 404);
  EXPECT_NE(zone["error"].get<std::string>().find(
                "no workstation at 'fe80::7%eth0': a workstation is named by its address, "
                "dotted IPv4 or IPv6: a zone (from the %) names an interface, not an address"),
            std::string::npos)
      << zone.dump();
}

// Every link a page writes to an IPv6 entity leads back to its page.
TEST_P(web_ipv6, LinksToIPv6EntitiesLeadToTheirPages) {
  sign_in();
  std::set<std::string> hrefs;
  for (const char *page : {"/sites", "/workstations", "/blocked", "/policy", "/",
                           "/site/2001:db8::5", "/workstation/2001:db8::7"}) {
    httplib::Result r = browser.get(page);
    ASSERT_EQ(status_of(r), 200) << page;
    const std::regex link("href=\"(/(site|workstation)/[^\"]*)\"");
    for (auto it = std::sregex_iterator(r->body.begin(), r->body.end(), link);
         it != std::sregex_iterator(); ++it)
      hrefs.insert((*it)[1]);
  }
  for (const char *expected : {"/site/2001:db8::5", "/site/2001:db8::1:0:0:5",
                               "/workstation/2001:db8::7", "/site/203.0.113.5"})
    EXPECT_EQ(hrefs.count(expected), 1u) << expected;
  for (const std::string &href : hrefs) {
    SCOPED_TRACE(href);
    EXPECT_EQ(status_of(browser.get(href)), 200);
  }
}

TEST_P(web_ipv6, ReportsFilterByIPv6AddressesAndShowThemAsStored) {
  sign_in();
  json j = browser.get_json("/api/report/workstations?site=2001:DB8:0::5");
  ASSERT_EQ(j["rows"].size(), 2u) << j.dump();
  EXPECT_EQ(j["rows"][0]["address"], "2001:db8::7");
  EXPECT_EQ(j["rows"][0]["accesses"], 3);
  EXPECT_EQ(j["rows"][1]["address"], "198.51.100.7");
  j = browser.get_json("/api/report/sites?workstation=2001%3Adb8%3A%3A7");
  ASSERT_EQ(j["rows"].size(), 2u) << j.dump();
  EXPECT_EQ(j["rows"][0]["address"], "2001:db8::5");
  EXPECT_EQ(j["rows"][1]["address"], "203.0.113.5");
  j = browser.get_json("/api/report/blocked?workstation=2001:db8::7");
  ASSERT_EQ(j["rows"].size(), 1u) << j.dump();
  EXPECT_EQ(j["rows"][0]["site"]["address"], "2001:db8::5");
  // An IPv4 filter finds its site's rows, the IPv6 workstation's among them.
  j = browser.get_json("/api/report/workstations?site=203.0.113.5");
  ASSERT_EQ(j["rows"].size(), 3u) << j.dump();
  const std::string page = browser.get("/pages?site=2001:db8::5")->body;
  EXPECT_NE(page.find("HTTP:/v6-home"), std::string::npos) << page;
}

// The policy lists keep the IPv4 addresses in their order and put the IPv6
// ones after them by their bytes (2001:db8::5 before 2001:db8::1:0:0:5,
// which its text would put first).
TEST_P(web_ipv6, ThePolicyListsPutIPv6AddressesAfterIPv4OnesByTheirBytes) {
  sign_in();
  const json j = browser.get_json("/api/policy");
  std::vector<std::string> blocked;
  for (const json &s : j["blocked_sites"]) blocked.push_back(s["address"]);
  EXPECT_EQ(blocked, (std::vector<std::string>{"203.0.113.6", "203.0.113.8", "2001:db8::5",
                                               "2001:db8::1:0:0:5"}));
  std::vector<std::string> ws;
  for (const json &w : j["special_workstations"]) ws.push_back(w["address"]);
  EXPECT_EQ(ws, (std::vector<std::string>{"198.51.100.7", "2001:db8::7"}));
}

// The policy form and the API take any form of an IPv6 address and send
// the stored text; the page sends the browser back to the entity's page.
TEST_P(web_ipv6, ActionsTakeIPv6TextsAndSendTheStoredOne) {
  sign_in();
  const std::string token = browser.token();
  httplib::Result r = browser.post("/action", {{"token", token},
                                               {"action", "site-open"},
                                               {"address", "2001:DB8:0:0::5"},
                                               {"back", "/site/2001:db8::5"}});
  ASSERT_EQ(status_of(r), 303);
  EXPECT_EQ(r->get_header_value("Location"), "/site/2001:db8::5");
  const std::string page = browser.get("/site/2001:db8::5")->body;
  EXPECT_NE(page.find("Open 2001:db8::5: The command waits"), std::string::npos) << page;

  httplib::Result api = browser.post(
      "/api/action", {{"token", token}, {"action", "site-nomon"}, {"address", "2001:db8::1:0:0:5"}});
  ASSERT_EQ(status_of(api), 202) << api->body;
  EXPECT_EQ(json::parse(api->body)["address"], "2001:db8::1:0:0:5");

  for (const char *bad : {"2001:db8::5%eth0", "[2001:db8::5]", "2001:db8::/32"}) {
    httplib::Result b = browser.post(
        "/api/action", {{"token", token}, {"action", "site-block"}, {"address", bad}});
    EXPECT_EQ(status_of(b), 400) << bad;
  }
  EXPECT_EQ(status_of(browser.post("/api/action", {{"token", token},
                                                   {"action", "site-block"},
                                                   {"address", "2001:db8::6"}})),
            404);

  const std::vector<std::string> queued = take_queue(t);
  ASSERT_EQ(queued.size(), 2u);
  EXPECT_EQ(queued[0], std::string("82001:db8::5") + '\0');
  EXPECT_EQ(queued[1], std::string("C2001:db8::1:0:0:5") + '\0');
}

// A connected socket to [::1]:port; -1 when refused.
int connect_v6(int port) {
  const int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in6 to{};
  to.sin6_family = AF_INET6;
  to.sin6_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET6, "::1", &to.sin6_addr);
  if (connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A second program on [::1]: it serves IPv6 clients, and only them.
TEST(web_ipv6_listen, AnIPv6ListenAddressServesIPv6Clients) {
  loopback_only();
  temp_install t{false};
  make_store(t.db_path);
  const int port = 8046;
  child_process web = child_process::start(
      web_binary(), {"--store", t.db_path, "--listen", "[::1]:" + std::to_string(port)}, t.env(),
      /*own_netns=*/false);
  ASSERT_TRUE(web.wait_output("vantrel-web: serving http://[::1]:8046/", 10000)) << web.output;

  const int fd = connect_v6(port);
  ASSERT_GE(fd, 0) << "no IPv6 listener";
  ASSERT_TRUE(raw_send(fd, "GET /signin HTTP/1.1\r\nHost: [::1]:8046\r\nConnection: close\r\n\r\n"));
  std::string answer;
  char buffer[4096];
  for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, 0)) > 0;)
    answer.append(buffer, static_cast<size_t>(n));
  close(fd);
  EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
  EXPECT_EQ(raw_connect(port), -1) << "an IPv6 listener took an IPv4 client";

  web.signal(SIGTERM);
  EXPECT_EQ(web.wait_exit(10000), 0) << web.output;

  // Brackets around anything else are refused, with today's forms named.
  for (const char *listen : {"[203.0.113.5]x:80", "[127.0.0.1]:80", "[2001:db8::5%lo]:80", "2001:db8::5:80",
                             "[::1]:0", "[::1]"}) {
    SCOPED_TRACE(listen);
    child_process bad =
        child_process::start(web_binary(), {"--store", t.db_path, "--listen", listen}, t.env(),
                             /*own_netns=*/false);
    EXPECT_EQ(bad.wait_exit(10000), 2) << bad.output;
    EXPECT_NE(bad.output.find("[ADDR]:PORT with an IPv6 one"), std::string::npos) << bad.output;
  }
}

}  // namespace
