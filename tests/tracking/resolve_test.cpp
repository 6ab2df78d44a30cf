// Which workstation, site and proxy an access belongs to: caches and their
// scratch fall-back, SOCKS and web-proxy accesses, the proxy links.
#include <string>

#include "tracking/tracking_fixture.h"

namespace {

using resolution = tracking_test;

std::string addr(const track_entry *e) {
  if (!e) return "none";
  char text[IP_TEXT_SIZE];
  format_ip(text, e->address);
  return text;
}

struct url_case {
  const char *text;
  bool moved;            // the site became the URL's host
  int port;              // the record's port afterwards
  const char *new_text;  // the record's text afterwards
};

TEST_F(resolution, AFullUrlIsARequestToAWebProxy) {
  const std::string long_host(50, 'a');
  const std::string host49 = std::string(45, 'b') + ".bad";
  const std::string text50 = "http://" + long_host + "/x";
  const std::string text49 = "http://" + host49 + "/x";
  const url_case cases[] = {
      {"http://203.0.113.9:8080/a.html", true, 8080, "/a.html"},
      {"HTTP://203.0.113.9/b.html", true, 80, "/b.html"},
      {"  http://203.0.113.9/c", true, 80, "/c"},  // third character
      {"http://203.0.113.9", true, 80, ""},        // ends right after the host
      {"http://203.0.113.9:", true, 80, ""},       // ':' without digits
      {"http://203.0.113.9:abc/d", true, 80, "/d"},
      {"http://203.0.113.9:99999/e", true, 80, "/e"},  // no TCP port
      {"http://203.0.113.9:3128:x/f", true, 3128, ":x/f"},
      {"GET http://203.0.113.9/g", false, 81, "GET http://203.0.113.9/g"},  // fifth character
      {"   http://203.0.113.9/h", false, 81, "   http://203.0.113.9/h"},    // fourth character
      {"/plain/path.html", false, 81, "/plain/path.html"},
      {"Http://203.0.113.9/i", false, 81, "Http://203.0.113.9/i"},
      {text50.c_str(), false, 81, text50.c_str()},  // host of 50 characters
      {text49.c_str(), false, 81, text49.c_str()},  // cannot be resolved
      {"http:///j", false, 81, "http:///j"},        // no host at all
  };
  for (const url_case &c : cases) {
    SCOPED_TRACE(c.text);
    device_event ev = access_record('W', 21, "198.51.100.7", "203.0.113.1", 81, c.text);
    access_request request{};
    std::snprintf(request.text, sizeof request.text, "before");
    uint8_t site[4], proxy[4] = {0, 0, 0, 0};
    std::memcpy(site, ev.site_address, 4);
    check_proxy_url(&request, &ev, site, proxy);
    const auto s = ip(c.moved ? "203.0.113.9" : "203.0.113.1");
    const auto p = ip(c.moved ? "203.0.113.1" : "0.0.0.0");
    EXPECT_EQ(std::memcmp(site, s.data(), 4), 0);
    EXPECT_EQ(std::memcmp(proxy, p.data(), 4), 0);
    EXPECT_EQ(ev.port, c.port);
    EXPECT_STREQ(reinterpret_cast<char *>(ev.text), c.new_text);
    EXPECT_STREQ(request.text, c.moved ? c.new_text : "before");
  }
  EXPECT_NE(log().find("Reverse Resolve_ip Failed [" + host49 + "]"), std::string::npos);
}

TEST_F(resolution, AProxyUrlAccessIsRecordedAgainstTheRealSite) {
  ASSERT_EQ(access(21, "198.51.100.7", "203.0.113.1", "http://203.0.113.9:8080/a.html",
                   "HTTP::8080/a.html"),
            1);
  EXPECT_EQ(addr(last.site), "203.0.113.9");
  EXPECT_EQ(addr(last.proxy), "203.0.113.1");
  EXPECT_EQ(last.port, 8080);
  EXPECT_EQ(qt("select ProxAddress from Proxys"), "203.0.113.1");
  EXPECT_EQ(q("select count(*) from Sites"), 1);
  EXPECT_EQ(q("select count(*) from XRef x join Sites s on s.SiteId = x.SiteId join Proxys p "
              "on p.ProxId = x.ProxyId where s.SiteAddress = '203.0.113.9' and "
              "p.ProxAddress = '203.0.113.1'"),
            1);
}

TEST_F(resolution, ASocksConnectMovesOnlyTheNextAccess) {
  track_entry *ws = lookup_client(ip("198.51.100.7").data(), TEST_MAC, nullptr);
  ASSERT_NE(ws, nullptr);
  ws->socks_pending = 1;
  std::memcpy(ws->socks_address, ip("203.0.113.50").data(), 4);
  ws->socks_port = 8443;

  ASSERT_EQ(access(21, "198.51.100.7", "203.0.113.1", "/through-socks"), 1);
  EXPECT_EQ(addr(last.site), "203.0.113.50");
  EXPECT_EQ(addr(last.proxy), "203.0.113.1");
  EXPECT_EQ(last.port, 8443);
  EXPECT_EQ(ws->socks_pending, 0);
  EXPECT_EQ(ws->socks_port, 80);

  ASSERT_EQ(access(21, "198.51.100.7", "203.0.113.1", "/plain"), 1);
  EXPECT_EQ(addr(last.site), "203.0.113.1");
  EXPECT_EQ(last.proxy, nullptr);
  EXPECT_EQ(last.port, 80);
  EXPECT_EQ(q("select count(*) from XRef where ProxyId > 0"), 1);
  EXPECT_EQ(q("select count(*) from XRef where ProxyId = 0"), 1);
}

TEST_F(resolution, SocksThenProxyUrlBothApply) {
  track_entry *ws = lookup_client(ip("198.51.100.7").data(), TEST_MAC, nullptr);
  ASSERT_NE(ws, nullptr);
  ws->socks_pending = 1;
  std::memcpy(ws->socks_address, ip("203.0.113.50").data(), 4);
  ws->socks_port = 3128;
  ASSERT_EQ(access(21, "198.51.100.7", "203.0.113.1", "http://203.0.113.9/x"), 1);
  // The URL check runs on what the SOCKS check left: the SOCKS destination
  // is the web proxy.
  EXPECT_EQ(addr(last.site), "203.0.113.9");
  EXPECT_EQ(addr(last.proxy), "203.0.113.50");
  EXPECT_EQ(last.port, 80);
}

TEST_F(resolution, AnAddressStartingWithZeroIsNoProxy) {
  EXPECT_EQ(lookup_proxy(ip("0.1.2.3").data(), &scratch[2]), nullptr);
  EXPECT_EQ(lookup_proxy(ip("0.0.0.0").data(), &scratch[2]), nullptr);
  EXPECT_EQ(q("select count(*) from Proxys"), 0);
  EXPECT_NE(lookup_proxy(ip("1.0.0.0").data(), &scratch[2]), nullptr);
}

TEST_F(resolution, AWorkstationThatIsAProxyIsLinkedBothWaysOnce) {
  track_entry *ws = lookup_client(ip("198.51.100.9").data(), TEST_MAC, nullptr);
  ASSERT_NE(ws, nullptr);
  ASSERT_GT(ws->id, 0);
  ASSERT_EQ(ws->type, ENTRY_WORKSTATION);

  ASSERT_EQ(access(21, "198.51.100.7", "198.51.100.9", "http://203.0.113.9/x"), 1);
  ASSERT_NE(last.proxy, nullptr);
  const int prox_id = last.proxy->id;
  ASSERT_GT(prox_id, 0);
  EXPECT_EQ(ws->type, ENTRY_PROXY);
  EXPECT_EQ(q("select Proxy from Workstations where WorkstationId = " + std::to_string(ws->id)),
            prox_id);
  EXPECT_EQ(q("select Proxy from Proxys where ProxId = " + std::to_string(prox_id)), ws->id);

  // Once linked, a second access through it runs no update.
  t->sql("update Workstations set Proxy = 0; update Proxys set Proxy = 0");
  ASSERT_EQ(access(21, "198.51.100.7", "198.51.100.9", "http://203.0.113.9/y"), 1);
  EXPECT_EQ(q("select max(Proxy) from Workstations"), 0);
  EXPECT_EQ(q("select max(Proxy) from Proxys"), 0);
}

TEST_F(resolution, AnExternalWorkstationIsNotResolvedInModeOne) {
  EXPECT_EQ(access(21, "203.0.113.77", "203.0.113.1", "/x"), 0);
  EXPECT_EQ(q("select count(*) from Workstations"), 0);
  EXPECT_EQ(q("select count(*) from Sites"), 0);
  EXPECT_EQ(table_find(ip("203.0.113.77").data(), client_cache), nullptr);
}

TEST_F(resolution, AFailedStoreIsTriedAgainAtTheNextAccess) {
  db_fail_next(1);
  track_entry *site = lookup_site(ip("203.0.113.5").data(), &scratch[1]);
  ASSERT_NE(site, nullptr);
  EXPECT_LT(site->id, 1);
  EXPECT_EQ(q("select count(*) from Sites"), 0);
  track_entry *again = lookup_site(ip("203.0.113.5").data(), &scratch[1]);
  EXPECT_EQ(again, site);
  EXPECT_GT(site->id, 0);
  EXPECT_EQ(site->type, ENTRY_SITE);
  EXPECT_EQ(q("select count(*) from Sites"), 1);
}

TEST_F(resolution, TheMacIsTakenFromEveryAccess) {
  device_event ev = access_record('W', 21, "198.51.100.7", "203.0.113.1", 80, "/");
  ASSERT_EQ(access_event(&ev), 1);
  const uint8_t other[6] = {1, 2, 3, 4, 5, 6};
  std::memcpy(ev.client_mac, other, 6);
  ASSERT_EQ(access_event(&ev), 1);
  EXPECT_EQ(std::memcmp(last.client->mac, other, 6), 0);
  // The row keeps the MAC it was made with.
  EXPECT_EQ(qt("select WorkStationMacAddress from Workstations"), "00a0c9112233");
}

// A client cache with room for one workstation.
class full_cache : public tracking_test {
 protected:
  int client_cache_size() const override { return 1; }
};

TEST_F(full_cache, AFullCacheFallsBackOnTheScratchEntry) {
  ASSERT_EQ(access(21, "198.51.100.7", "203.0.113.1", "/first"), 1);
  EXPECT_NE(last.client, &scratch[0]);

  ASSERT_EQ(access(21, "198.51.100.8", "203.0.113.1", "/second"), 1);
  EXPECT_EQ(last.client, &scratch[0]);
  EXPECT_GT(last.client->id, 0);
  EXPECT_EQ(addr(last.client), "198.51.100.8");
  EXPECT_EQ(table_find(ip("198.51.100.8").data(), client_cache), nullptr);

  // Each time its row is read again, never made twice; and it is counted.
  ASSERT_EQ(access(20, "198.51.100.8", "203.0.113.1", "/second"), 1);
  EXPECT_EQ(last.client, &scratch[0]);
  EXPECT_EQ(q("select count(*) from Workstations where WorkstationAddress = '198.51.100.8'"), 1);
  EXPECT_EQ(q("select Hits * 10 + Blocked from Workstations where WorkstationAddress = "
              "'198.51.100.8'"),
            11);
  EXPECT_EQ(q("select count(*) from XRef"), 3);

  // Without a scratch entry there is nothing to use.
  EXPECT_EQ(lookup_client(ip("198.51.100.9").data(), TEST_MAC, nullptr), nullptr);
}

}  // namespace
