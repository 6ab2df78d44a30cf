// The host names on the web pages, on both stores: the Hosts page and its
// API answer, and a site's label where the site has host names (its
// busiest, with the address beside it).
#include "web_fixture.h"

namespace {

class web_hosts : public web_test {
 protected:
  void SetUp() override {
    web_test::SetUp();
    // Site 1 (203.0.113.5) is reached by two names, www.one.example.test
    // the busier; site 2 by one; the other sites by none.
    store.sql(
        "insert into Hosts (SiteId, HostName, Hits, Blocked) values "
        "(1, 'www.one.example.test', 4, 0), (1, 'one.example.test', 1, 0), "
        "(2, '<b>two</b>.example.test', 0, 1);"
        "update XRef set HostId = (select HostId from Hosts where HostName = "
        "'www.one.example.test') where SiteId = 1 and WorkStationId = 1;"
        "update XRef set HostId = (select HostId from Hosts where HostName = "
        "'one.example.test') where SiteId = 1 and WorkStationId = 2 and TimeInt = 80500;"
        "update XRef set HostId = (select HostId from Hosts where SiteId = 2) where SiteId = 2");
    sign_in();
  }

  std::string page(const std::string &path) const {
    httplib::Result r = browser.get(path);
    EXPECT_EQ(status_of(r), 200) << path << "\n" << (r ? r->body : "");
    return r ? r->body : std::string();
  }
};

WEB_STORES(web_hosts);

bool has(const std::string &text, const std::string &part) {
  return text.find(part) != std::string::npos;
}

TEST_P(web_hosts, TheHostsPageCountsEachNameAndLinksItsSite) {
  const std::string body = page("/hosts");
  for (const char *part :
       {"www.one.example.test", "one.example.test", "/site/203.0.113.5", "/site/203.0.113.6",
        "&lt;b&gt;two&lt;/b&gt;.example.test", "href=\"/hosts\""})
    EXPECT_TRUE(has(body, part)) << part;
  EXPECT_FALSE(has(body, "<b>two</b>"));

  const json d = browser.get_json("/api/report/hosts");
  ASSERT_EQ(d["rows"].size(), 3u) << d.dump();
  EXPECT_EQ(d["rows"][0]["host"], "www.one.example.test");
  EXPECT_EQ(d["rows"][0]["site"], "203.0.113.5");
  EXPECT_EQ(d["rows"][0]["accesses"], 2);
  EXPECT_EQ(d["rows"][0]["blocked"], 0);

  // The filters of the other reports.
  const json one_site = browser.get_json("/api/report/hosts?site=203.0.113.6");
  ASSERT_EQ(one_site["rows"].size(), 1u) << one_site.dump();
  EXPECT_EQ(one_site["rows"][0]["host"], "<b>two</b>.example.test");
  EXPECT_EQ(one_site["rows"][0]["blocked"], 1);
  const json top = browser.get_json("/api/report/hosts?top=1");
  EXPECT_EQ(top["rows"].size(), 1u) << top.dump();
}

TEST_P(web_hosts, ASitesLabelIsItsBusiestHostNameWithTheAddressBeside) {
  const std::string sites = page("/sites");
  EXPECT_TRUE(has(sites, ">www.one.example.test</a> <small>203.0.113.5</small>")) << sites;
  const json d = browser.get_json("/api/report/sites");
  bool seen = false;
  for (const json &row : d["rows"]) {
    if (row["address"] == "203.0.113.5") {
      EXPECT_EQ(row["host"], "www.one.example.test");
      seen = true;
    }
  }
  EXPECT_TRUE(seen) << d.dump();
  EXPECT_TRUE(has(page("/blocked"), "&lt;b&gt;two&lt;/b&gt;.example.test"));
  EXPECT_TRUE(has(page("/"), "www.one.example.test"));
}

TEST_P(web_hosts, ASitesPageListsItsHostNamesWithTheirCounts) {
  const std::string body = page("/site/203.0.113.5");
  EXPECT_TRUE(has(body, "<h2>Host names</h2>")) << body;
  EXPECT_TRUE(has(body, "www.one.example.test")) << body;
  EXPECT_TRUE(has(body, "one.example.test")) << body;
  EXPECT_FALSE(has(body, "two</b>")) << body;
  const json d = browser.get_json("/api/site/203.0.113.5");
  ASSERT_EQ(d["hosts"].size(), 2u) << d.dump();
  EXPECT_EQ(d["hosts"][0]["host"], "www.one.example.test");
  EXPECT_EQ(d["hosts"][0]["accesses"], 2);
  EXPECT_EQ(d["hosts"][1]["accesses"], 1);
  EXPECT_TRUE(has(page("/site/203.0.113.7"), "No host names recorded."));
}

TEST_P(web_hosts, ThePolicyPageListsTheBlockedHostNames) {
  EXPECT_TRUE(has(page("/policy"), "<h2>Blocked host names</h2>"));
  store.sql(
      "insert into HostBlocks (Pattern, Level, DateInt, TimeInt) values "
      "('www.one.example.test', 2, 20260601, 80000), ('*.<i>ads</i>.example.test', 2, 0, 0)");
  const std::string body = page("/policy");
  EXPECT_TRUE(has(body, "www.one.example.test")) << body;
  EXPECT_TRUE(has(body, "*.&lt;i&gt;ads&lt;/i&gt;.example.test")) << body;
  EXPECT_TRUE(has(body, "2026-06-01")) << body;
  const json d = browser.get_json("/api/policy");
  ASSERT_EQ(d["blocked_hosts"].size(), 2u) << d.dump();
  EXPECT_EQ(d["blocked_hosts"][0]["pattern"], "*.<i>ads</i>.example.test");
  EXPECT_EQ(d["blocked_hosts"][1]["date"], 20260601);
}

}  // namespace
