// SOCKS requests of workstations ('$' and '4' records) and host resolution.
#include <cstdio>
#include <string>
#include <utility>

#include "capture/side_records.h"
#include "tracking/host_names.h"
#include "tracking/tracking_fixture.h"

namespace {

class socks_requests : public tracking_test {
 protected:
  void SetUp() override {
    tracking_test::SetUp();
    socks_reset_refusals();
  }
  size_t count_of(const std::string &text) const {
    const std::string all = log();
    size_t n = 0;
    for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
    return n;
  }
};

// A SOCKS4 request from client as the driver reports it: VN, CD, DSTPORT
// (high byte first), DSTIP, user id and, for 4a, the host name.
device_event socks_record(const char *client, uint8_t port_hi, uint8_t port_lo,
                          const char *destination, const std::string &user_id,
                          const std::string &host = "", char type = '$') {
  device_event ev;
  std::memset(&ev, 0, sizeof ev);
  ev.type = static_cast<uint16_t>(type);
  std::memcpy(ev.client_address, ip(client).data(), 4);
  std::memcpy(ev.site_address, ip("203.0.113.1").data(), 4);
  std::memcpy(ev.client_mac, TEST_MAC, 6);
  ev.port = 1080;
  std::string payload = {4, 1, static_cast<char>(port_hi), static_cast<char>(port_lo)};
  const auto d = ip(destination);
  payload.append(reinterpret_cast<const char *>(d.data()), 4);
  payload += user_id;
  payload += '\0';
  payload += host;
  std::memcpy(ev.text, payload.data(), std::min(payload.size(), sizeof ev.text));
  return ev;
}

std::string pending_of(const track_entry *e) {
  if (!e) return "none";
  if (!e->socks_pending) return "not pending";
  char text[IP_ADDRESS_TEXT_SIZE];
  format_ip_address(text, e->socks_address);
  return std::string(text) + ":" + std::to_string(e->socks_port);
}

struct socks_case {
  const char *name;
  const char *destination;
  std::string user_id;
  std::string host;
  const char *pending;   // the workstation's entry afterwards ("none": never made)
  const char *log_line;  // a line err.log must hold, or null for a silent outcome
};

TEST_F(socks_requests, ARequestLeavesItsDestinationPendingOnTheWorkstation) {
  const socks_case cases[] = {
      {"plain SOCKS4", "203.0.113.80", "fred", "", "203.0.113.80:8080", nullptr},
      {"plain, empty user id", "203.0.113.81", "", "", "203.0.113.81:8080", nullptr},
      {"4a with dotted host", "0.0.0.1", std::string(39, 'u'), "203.0.113.82",
       "203.0.113.82:8080", nullptr},
      {"4a, user id of 40", "0.0.0.1", std::string(40, 'u'), "203.0.113.83", "none", nullptr},
      {"4a, empty host", "0.0.0.1", "fred", "", "none", "SOCKS4a :invalid dns name."},
      {"4a, unresolvable host", "0.0.0.7", "fred", "no-such-host.invalid", "none",
       "SOCKS4a :Could not resolve [no-such-host.invalid]"},
  };
  int n = 0;
  for (const socks_case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string client = "198.51.100." + std::to_string(10 + n++);
    const std::string before = log();
    device_event ev = socks_record(client.c_str(), 0x1f, 0x90, c.destination, c.user_id, c.host);
    Socks_update(&ev, &scratch[0]);
    EXPECT_EQ(pending_of(cached_client(client.c_str())), c.pending);
    const std::string added = log().substr(before.size());
    if (c.log_line) {
      EXPECT_NE(added.find(c.log_line), std::string::npos) << added;
      EXPECT_NE(added.find("   0:"), std::string::npos) << "no dump in " << added;
    } else {
      EXPECT_EQ(added, "");
    }
  }
  EXPECT_NE(log().find("Reverse Resolve_ip Failed [no-such-host.invalid]"), std::string::npos);
}

TEST_F(socks_requests, TheNextAccessGoesToTheDestinationAndOnlyThatOne) {
  device_event ev = socks_record("198.51.100.7", 0x01, 0xbb, "203.0.113.90", "", "", '4');
  Socks_update(&ev, &scratch[0]);
  ASSERT_EQ(pending_of(cached_client("198.51.100.7")), "203.0.113.90:443");

  ASSERT_EQ(access(21, "198.51.100.7", "203.0.113.1", "/secure", 1080), 1);
  EXPECT_EQ(last.port, 443);
  EXPECT_EQ(q("select count(*) from XRef x join Sites s on s.SiteId = x.SiteId join Proxys p on "
              "p.ProxId = x.ProxyId where s.SiteAddress = '203.0.113.90' and p.ProxAddress = "
              "'203.0.113.1'"),
            1);
  ASSERT_EQ(access(21, "198.51.100.7", "203.0.113.1", "/direct", 1080), 1);
  EXPECT_EQ(last.port, 1080);
  EXPECT_EQ(last.proxy, nullptr);
}

TEST_F(socks_requests, AWorkstationThatCannotBePlacedIsLogged) {
  device_event ev = socks_record("203.0.113.70", 0x00, 0x50, "203.0.113.80", "x");
  Socks_update(&ev, &scratch[0]);
  EXPECT_NE(log().find("SOCKS4a :Failed to find client."), std::string::npos);
  EXPECT_EQ(q("select count(*) from Workstations"), 0);
}

TEST_F(socks_requests, ARequestWithoutItsTerminatorEndsInsideTheRecord) {
  struct cut_case {
    const char *name;
    size_t filled_from;    // text offset from which every byte is '9'
    const char *log_line;  // null: dropped without a word
  };
  const cut_case cases[] = {
      {"host name runs to the end", 9, "SOCKS4a :invalid dns name."},
      {"user id runs to the end", 8, nullptr},
  };
  for (const cut_case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = log();
    device_event ev = socks_record("198.51.100.7", 0x00, 0x50, "0.0.0.1", "", "");
    std::memset(ev.text + c.filled_from, '9', sizeof ev.text - c.filled_from);
    Socks_update(&ev, &scratch[0]);
    EXPECT_EQ(pending_of(cached_client("198.51.100.7")), "none");
    const std::string added = log().substr(before.size());
    if (c.log_line) {
      EXPECT_NE(added.find(c.log_line), std::string::npos) << added;
      EXPECT_NE(added.find("   0:"), std::string::npos) << "no dump in " << added;
      EXPECT_EQ(added.find("Could not resolve"), std::string::npos) << added;
    } else {
      EXPECT_EQ(added, "");
    }
  }
}

TEST_F(socks_requests, AHostNameWithControlBytesIsLoggedEscaped) {
  device_event ev = socks_record("198.51.100.7", 0x00, 0x50, "0.0.0.1", "fred",
                                 "x\r\n12:00 FORGED\x01\xe9");
  Socks_update(&ev, &scratch[0]);
  const std::string text = log();
  EXPECT_NE(text.find("Reverse Resolve_ip Failed [x\\x0d\\x0a12:00 FORGED\\x01\\xe9]"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("SOCKS4a :Could not resolve [x\\x0d\\x0a12:00 FORGED\\x01\\xe9]"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("\n12:00 FORGED"), std::string::npos) << "a forged line in " << text;
  EXPECT_EQ(text.find('\r'), std::string::npos);
  EXPECT_EQ(pending_of(cached_client("198.51.100.7")), "none");
}

TEST_F(socks_requests, TheConnectWaitsForTheAccessThroughItsServer) {
  // The request went to the SOCKS server at 203.0.113.1.
  device_event ev = socks_record("198.51.100.7", 0x01, 0xbb, "203.0.113.90", "");
  Socks_update(&ev, &scratch[0]);

  ASSERT_EQ(access(21, "198.51.100.7", "203.0.113.5", "/elsewhere"), 1);
  EXPECT_EQ(addr(last.site), "203.0.113.5");
  EXPECT_EQ(last.proxy, nullptr);
  EXPECT_EQ(last.port, 80);
  EXPECT_STREQ(last.text, "HTTP:/elsewhere");
  EXPECT_EQ(pending_of(cached_client("198.51.100.7")), "203.0.113.90:443");

  ASSERT_EQ(access(21, "198.51.100.7", "203.0.113.1", "/via-socks", 1080), 1);
  EXPECT_EQ(addr(last.site), "203.0.113.90");
  EXPECT_EQ(addr(last.proxy), "203.0.113.1");
  EXPECT_EQ(last.port, 443);
  EXPECT_EQ(pending_of(cached_client("198.51.100.7")), "not pending");
  EXPECT_EQ(q("select count(*) from Sites where SiteAddress = '203.0.113.1'"), 0);
}

TEST_F(socks_requests, OutsideRequestsAreLoggedOncePerMinutePerAddress) {
  ASSERT_EQ(WORKMODE, 1);
  auto request = [&](const char *client) {
    device_event ev = socks_record(client, 0x00, 0x50, "203.0.113.80", "x");
    Socks_update(&ev, &scratch[0]);
  };
  const std::string refused = "SOCKS4a :Failed to find client.";
  for (int i = 0; i < 50; ++i) request("203.0.113.70");
  request("203.0.113.71");  // another address has its own minute
  EXPECT_EQ(count_of(refused), 2u);
  EXPECT_EQ(count_of("   0:"), 2u) << "one dump a line";
  EXPECT_EQ(count_of("more left out"), 0u);

  tracking_minute_tick();
  request("203.0.113.70");
  request("203.0.113.70");
  EXPECT_EQ(count_of(refused), 3u);
  EXPECT_EQ(count_of(refused + " (49 more left out)"), 1u) << log();
  EXPECT_EQ(count_of("   0:"), 3u);

  tracking_minute_tick();
  request("203.0.113.71");
  request("203.0.113.70");
  EXPECT_EQ(count_of(refused), 5u);
  EXPECT_EQ(count_of(refused + " (1 more left out)"), 1u) << log();
  EXPECT_EQ(q("select count(*) from Workstations"), 0);
}

TEST_F(socks_requests, ASprayOfOutsideAddressesIsBoundedAndCounted) {
  auto request = [&](int i) {
    const std::string client =
        "203.0." + std::to_string(i / 200) + "." + std::to_string(i % 200 + 1);
    device_event ev = socks_record(client.c_str(), 0x00, 0x50, "203.0.113.80", "x");
    Socks_update(&ev, &scratch[0]);
  };
  // Every refusal is either logged or counted on a later line.
  auto accounted = [&] {
    const std::string all = log();
    size_t lines = 0, left_out = 0;
    const std::string refused = "SOCKS4a :Failed to find client.";
    for (size_t at = all.find(refused); at != std::string::npos; at = all.find(refused, at + 1)) {
      ++lines;
      const size_t end = all.find('\n', at);
      const std::string line = all.substr(at, end - at);
      size_t n = 0;
      if (std::sscanf(line.c_str(), "SOCKS4a :Failed to find client. (%zu more left out)", &n) == 1)
        left_out += n;
    }
    return std::make_pair(lines, left_out);
  };
  const int spray = 600;
  for (int i = 0; i < spray; ++i) request(i);
  const auto first_minute = accounted();
  EXPECT_LT(first_minute.first, static_cast<size_t>(spray)) << "the guard held nothing back";
  EXPECT_GT(first_minute.first, 0u);

  tracking_minute_tick();
  for (int i = 0; i < spray; ++i) request(i);
  const auto both = accounted();
  EXPECT_EQ(both.second, spray - first_minute.first) << "refusals lost from the count";
}

TEST_F(socks_requests, ResolveHostTakesNamesAndDottedTexts) {
  ip_address a = ipa("9.9.9.9");
  EXPECT_EQ(resolve_host("203.0.113.7", &a), 1);
  EXPECT_EQ(a, ipa("203.0.113.7"));
  EXPECT_EQ(resolve_host("no-such-host.invalid", &a), 0);
  EXPECT_EQ(a, ipa("203.0.113.7"));
  EXPECT_NE(log().find("Reverse Resolve_ip Failed [no-such-host.invalid]"), std::string::npos);
}

}  // namespace
