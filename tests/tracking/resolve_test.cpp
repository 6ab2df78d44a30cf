// Which workstation, site and proxy an access belongs to: caches and their
// scratch fall-back, SOCKS and web-proxy accesses, the proxy links.
#include <functional>
#include <string>

#include "tracking/tracking_fixture.h"

namespace {

using resolution = tracking_test;

struct url_case {
  const char *text;
  bool moved;            // the site became the URL's host
  int port;              // the route's port
  const char *new_text;  // the text to describe (from the route's offset on)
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
    const device_event ev = access_record('W', 21, "198.51.100.7", "203.0.113.1", 81, c.text);
    const device_event before = ev;
    access_route route{};
    route.site = ip_from_v4(ev.site_address);
    route.proxy = ipa("0.0.0.0");
    route.port = ev.port;
    EXPECT_EQ(check_proxy_url(&ev, &route), c.moved ? 1 : 0);
    EXPECT_EQ(route.site, ipa(c.moved ? "203.0.113.9" : "203.0.113.1"));
    EXPECT_EQ(route.proxy, ipa(c.moved ? "203.0.113.1" : "0.0.0.0"));
    EXPECT_EQ(route.port, c.port);
    ASSERT_LE(route.text_offset, sizeof ev.text);
    EXPECT_STREQ(reinterpret_cast<const char *>(ev.text) + route.text_offset, c.new_text);
    EXPECT_EQ(std::memcmp(&ev, &before, sizeof ev), 0) << "the record was changed";
  }
  EXPECT_NE(log().find("Reverse Resolve_ip Failed [" + host49 + "]"), std::string::npos);
}

TEST_F(resolution, AProxyUrlAccessIsRecordedAgainstTheRealSite) {
  ASSERT_EQ(access(21, "198.51.100.7", "203.0.113.1", "http://203.0.113.9:8080/a.html"), 1);
  EXPECT_STREQ(last.text, "HTTP::8080/a.html");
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
  track_entry *ws = pending_socks("198.51.100.7", "203.0.113.50", 8443);
  ASSERT_NE(ws, nullptr);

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

// A connect is matched to its SOCKS server when the record named one; with
// the server not known (0.0.0.0) the workstation's next access takes it,
// whichever server that access went to.
TEST_F(resolution, ASocksConnectWaitsForItsServerUnlessTheServerIsUnknown) {
  struct server_case {
    const char *server;           // where the connect went
    const char *first_site;       // the next access's server
    bool first_moved;             // that access went to the destination
    bool pending_after_first;
  };
  const server_case cases[] = {
      {"203.0.113.1", "203.0.113.1", true, false},
      {"203.0.113.1", "203.0.113.2", false, true},  // another server in between
      {"0.0.0.0", "203.0.113.1", true, false},
      {"0.0.0.0", "203.0.113.2", true, false},
  };
  int n = 0;
  for (const server_case &c : cases) {
    SCOPED_TRACE(std::string(c.server) + " then " + c.first_site);
    const std::string client = "198.51.100." + std::to_string(60 + n++);
    track_entry *ws = pending_socks(client.c_str(), "203.0.113.50", 8443, c.server);
    ASSERT_NE(ws, nullptr);
    ASSERT_EQ(access(21, client.c_str(), c.first_site, "/first"), 1);
    EXPECT_EQ(addr(last.site), c.first_moved ? "203.0.113.50" : c.first_site);
    if (c.first_moved) {
      ASSERT_NE(last.proxy, nullptr);
      EXPECT_EQ(addr(last.proxy), c.first_site);
      EXPECT_EQ(last.port, 8443);
    } else {
      EXPECT_EQ(last.proxy, nullptr);
    }
    EXPECT_EQ(ws->socks_pending, c.pending_after_first ? 1 : 0);
    // Once taken, the connect is spent: a later access is its own.
    if (!c.pending_after_first) {
      ASSERT_EQ(access(21, client.c_str(), c.first_site, "/second"), 1);
      EXPECT_EQ(addr(last.site), c.first_site);
      EXPECT_EQ(last.proxy, nullptr);
    }
  }
}

TEST_F(resolution, SocksThenProxyUrlBothApply) {
  track_entry *ws = pending_socks("198.51.100.7", "203.0.113.50", 3128);
  ASSERT_NE(ws, nullptr);
  ASSERT_EQ(access(21, "198.51.100.7", "203.0.113.1", "http://203.0.113.9/x"), 1);
  // The URL check runs on what the SOCKS check left: the SOCKS destination
  // is the web proxy.
  EXPECT_EQ(addr(last.site), "203.0.113.9");
  EXPECT_EQ(addr(last.proxy), "203.0.113.50");
  EXPECT_EQ(last.port, 80);
}

TEST_F(resolution, AnAddressStartingWithZeroIsNoProxy) {
  EXPECT_EQ(lookup_proxy(ipa("0.1.2.3"), &scratch[2]), nullptr);
  EXPECT_EQ(lookup_proxy(ipa("0.0.0.0"), &scratch[2]), nullptr);
  EXPECT_EQ(q("select count(*) from Proxys"), 0);
  EXPECT_NE(lookup_proxy(ipa("1.0.0.0"), &scratch[2]), nullptr);
}

TEST_F(resolution, AWorkstationThatIsAProxyIsLinkedBothWaysOnce) {
  track_entry *ws = lookup_client(ipa("198.51.100.9"), TEST_MAC, nullptr);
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
  EXPECT_EQ(table_find(key_of(ipa("203.0.113.77")), client_cache), nullptr);
}

// The store fails for a new address: its row's insert is refused, or the
// select before it fails (and then no insert is tried). The cached entry
// keeps an id of 0 or below, and every later access tries the row again,
// which is made once the store works.
TEST_F(resolution, AFailedStoreIsTriedAgainAtTheNextAccess) {
  struct kind {
    const char *name;
    const char *table;
    const char *address;
    idx_table **cache;
    std::function<track_entry *(const ip_address &)> lookup;
    const char *select_error;
    const char *insert_error;
  };
  const kind kinds[] = {
      {"workstation", "Workstations", "198.51.100.7", &client_cache,
       [this](const ip_address &a) { return lookup_client(a, TEST_MAC, &scratch[0]); },
       "Select Failed @get_clientid_db", "Insert Failed @lookup_client_db"},
      {"site", "Sites", "203.0.113.5", &site_cache,
       [this](const ip_address &a) { return lookup_site(a, &scratch[1]); },
       "Select Failed @get_siteid_db", "Insert Failed @lookup_site_db"},
      {"proxy", "Proxys", "203.0.113.6", &proxy_cache,
       [this](const ip_address &a) { return lookup_proxy(a, &scratch[2]); },
       "Select Failed @get_proxid_db", "Insert Failed @lookup_proxy_db"},
  };
  for (const bool refused_insert : {false, true}) {
    for (const kind &k : kinds) {
      SCOPED_TRACE(std::string(k.name) + (refused_insert ? ", insert refused" : ", select failed"));
      t->sql(std::string("delete from ") + k.table + "; delete from GroupXRef");
      const std::string count = std::string("select count(*) from ") + k.table;
      const auto address = ipa(k.address);
      const size_t logged_before = log().size();  // each case reads only its own lines

      if (refused_insert)
        t->sql(std::string("create trigger refuse before insert on ") + k.table +
               " begin select raise(abort, 'refused'); end;");
      else
        db_fail_next(1);
      track_entry *e = k.lookup(address);
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(table_find(&address, *k.cache), e);  // cached, not a scratch entry
      EXPECT_LT(e->id, 1);
      EXPECT_EQ(q(count), 0);
      EXPECT_EQ(q("select count(*) from GroupXRef"), 0);
      std::string l = log().substr(logged_before);
      EXPECT_NE(l.find(refused_insert ? k.insert_error : k.select_error), std::string::npos) << l;
      if (!refused_insert) {
        EXPECT_EQ(l.find(k.insert_error), std::string::npos) << l;
      }

      if (refused_insert) {
        // Still refused: tried again, and still no row.
        EXPECT_EQ(k.lookup(address), e);
        EXPECT_LT(e->id, 1);
        l = log().substr(logged_before);
        EXPECT_NE(l.find(k.insert_error), l.rfind(k.insert_error)) << "not tried again";
        t->sql("drop trigger refuse");
      }
      EXPECT_EQ(k.lookup(address), e);
      EXPECT_GT(e->id, 0);
      EXPECT_EQ(q(count), 1);
      EXPECT_EQ(k.lookup(address), e);
      EXPECT_EQ(q(count), 1);
    }
    // Forget the entries, so the next round meets the addresses as new.
    for (idx_table *cache : {client_cache, site_cache, proxy_cache})
      for (const char *a : {"198.51.100.7", "203.0.113.5", "203.0.113.6"})
        table_delete(key_of(ipa(a)), cache);
  }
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
  EXPECT_EQ(last.client, cached_client("198.51.100.7"));

  ASSERT_EQ(access(21, "198.51.100.8", "203.0.113.1", "/second"), 1);
  const track_entry *fallback = last.client;
  ASSERT_NE(fallback, nullptr);
  EXPECT_NE(fallback, cached_client("198.51.100.7"));
  EXPECT_GT(last.client->id, 0);
  EXPECT_EQ(addr(last.client), "198.51.100.8");
  EXPECT_EQ(table_find(key_of(ipa("198.51.100.8")), client_cache), nullptr);

  // Each time its row is read again, never made twice; and it is counted.
  ASSERT_EQ(access(20, "198.51.100.8", "203.0.113.1", "/second"), 1);
  EXPECT_EQ(last.client, fallback);  // the same scratch entry, made afresh
  EXPECT_EQ(q("select count(*) from Workstations where WorkstationAddress = '198.51.100.8'"), 1);
  EXPECT_EQ(q("select Hits * 10 + Blocked from Workstations where WorkstationAddress = "
              "'198.51.100.8'"),
            11);
  EXPECT_EQ(q("select count(*) from XRef"), 3);

  // Without a scratch entry there is nothing to use.
  EXPECT_EQ(lookup_client(ipa("198.51.100.9"), TEST_MAC, nullptr), nullptr);
}

}  // namespace
