// Host names through the engine: the host record each access gets just
// before its record, names learnt from the workstations' DNS answers, and
// accesses blocked by name while the other names on the same address pass.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/hosts.h"
#include "frames_fixture.h"

using namespace kaptr_test;

namespace {

engine_options with_hosts(bool enforce = false) {
  engine_options o = harness::default_options();
  o.host_records = true;
  o.enforce = enforce;
  return o;
}

// The host records and the access records, in order: "H1:name" for a host
// record of source 1, the letter and its status for any other.
std::vector<std::string> sequence(const harness &h) {
  std::vector<std::string> out;
  for (const bytes &r : h.raw) {
    device_host host;
    if (decode_device_host(r.data(), r.size(), &host)) {
      out.push_back("H" + std::to_string(host.source) + ":" + host.name);
      continue;
    }
    // Both forms keep type and status in their first four bytes.
    device_event ev;
    decode_device_event(r.data(), r.size(), &ev);
    const char letter = static_cast<char>(ev.type & 0xff);
    if (letter == 'N' || letter == 'U') continue;
    out.push_back(std::string(1, letter) + std::to_string(ev.status));
  }
  return out;
}

using seq = std::vector<std::string>;

void block_host(uint16_t code, const char *pattern, uint16_t value = 2) {
  uint8_t raw[DEVICE_HOST_BLOCK_MAX];
  const size_t len = encode_device_host_block(raw, code, pattern, value);
  device_host_block b;
  ASSERT_EQ(decode_device_host_block(raw, len, &b), 1);
  engine_host_block(&b);
}

// A DNS answer from the resolver to the workstation: name -> address (an
// A, or an AAAA when the address is IPv6), through a CNAME when cname is
// set.
bytes dns_answer_frame(const endpoint &resolver, const endpoint &ws, const std::string &name,
                       const ip_address &address, const std::string &cname = {}) {
  bytes m = {0x12, 0x34, 0x81, 0x80, 0, 1, 0, static_cast<uint8_t>(cname.empty() ? 1 : 2), 0, 0,
             0, 0};
  auto put_name = [&m](const std::string &n) {
    size_t start = 0;
    while (start < n.size()) {
      size_t dot = n.find('.', start);
      if (dot == std::string::npos) dot = n.size();
      m.push_back(static_cast<uint8_t>(dot - start));
      m.insert(m.end(), n.begin() + static_cast<long>(start), n.begin() + static_cast<long>(dot));
      start = dot + 1;
    }
    m.push_back(0);
  };
  const bool v6 = !ip_is_v4(address);
  put_name(name);
  m.insert(m.end(), {0, static_cast<uint8_t>(v6 ? 28 : 1), 0, 1});
  std::string owner = name;
  if (!cname.empty()) {
    m.insert(m.end(), {0xc0, 12, 0, 5, 0, 1, 0, 0, 1, 0x2c});
    bytes target;
    std::swap(m, target);
    put_name(cname);
    std::swap(m, target);
    m.push_back(0);
    m.push_back(static_cast<uint8_t>(target.size()));
    m.insert(m.end(), target.begin(), target.end());
    owner = cname;
  }
  put_name(owner);
  m.insert(m.end(), {0, static_cast<uint8_t>(v6 ? 28 : 1), 0, 1, 0, 0, 0, 60, 0,
                     static_cast<uint8_t>(v6 ? 16 : 4)});
  if (v6)
    m.insert(m.end(), address.bytes, address.bytes + 16);
  else
    m.insert(m.end(), ip_v4(address), ip_v4(address) + 4);
  return udp_frame(resolver, ws, m);
}

endpoint resolver() { return server(53, 53); }

struct carried_case {
  const char *name;
  uint16_t port;
  std::vector<std::string> client;
  seq expected;
};

class CarriedNames : public testing::TestWithParam<carried_case> {};

TEST_P(CarriedNames, HostRecordJustBeforeTheAccessRecord) {
  const carried_case &tc = GetParam();
  harness h(with_hosts());
  conversation conv(h, workstation(), server(tc.port));
  conv.play_all(tc.client, {"200 ok\r\n"});
  EXPECT_EQ(sequence(h), tc.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Engine, CarriedNames,
    testing::Values(
        carried_case{"http_two_virtual_hosts",
                     80,
                     {"GET / HTTP/1.1\r\nHost: WWW.Example.Test\r\n\r\n",
                      "GET /cart HTTP/1.1\r\nhost: shop.example.test:80\r\n\r\n"},
                     {"H1:www.example.test", "W21", "H1:shop.example.test", "W21"}},
        carried_case{"http_absolute_url_wins_over_host_field",
                     3128,
                     {"GET http://news.example.test/a HTTP/1.1\r\nHost: proxy.test\r\n\r\n"},
                     {"H1:news.example.test", "W21"}},
        carried_case{"http_connect",
                     3128,
                     {"CONNECT secure.example.test:443 HTTP/1.1\r\nHost: "
                      "secure.example.test:443\r\n\r\n"},
                     {"H1:secure.example.test", "W21"}},
        carried_case{"http_address_is_no_name",
                     80,
                     {"GET / HTTP/1.1\r\nHost: 203.0.113.5\r\n\r\n"},
                     {"W21"}},
        carried_case{"http_bad_name_is_not_carried",
                     80,
                     {"GET / HTTP/1.1\r\nHost: bad_name-.test\r\n\r\n"},
                     {"W21"}},
        carried_case{"http_1_0_without_host", 80, {"GET / HTTP/1.0\r\n\r\n"}, {"W21"}},
        carried_case{"tls_server_name", 443, {client_hello("Secure.Example.Test")},
                     {"H1:secure.example.test", "B21"}},
        carried_case{"tls_without_server_name", 443, {client_hello("")}, {"B21"}},
        carried_case{"socks4a_host",
                     1080,
                     {std::string("\x04\x01\x00\x50\x00\x00\x00\x01u\0www.example.test\0", 27)},
                     {"H1:www.example.test", "$21"}}),
    [](const testing::TestParamInfo<carried_case> &info) { return info.param.name; });

TEST(EngineHosts, NoHostRecordsUnlessAsked) {
  harness h;  // host_records off, as every existing session
  conversation conv(h, workstation(), server(80));
  conv.play_all({"GET / HTTP/1.1\r\nHost: www.example.test\r\n\r\n"});
  EXPECT_EQ(sequence(h), (seq{"W21"}));
  EXPECT_EQ(hosts_statistics()->carried, 1u);
}

TEST(EngineHosts, AccessesWithoutANameTakeTheOneTheirWorkstationResolved) {
  harness h(with_hosts());
  const endpoint ws = workstation(), other_ws = workstation(40000, 8);
  const endpoint ftp = server(21), web = server(80);
  h.play(dns_answer_frame(resolver(), ws, "Files.Example.Test", address_of(ftp)));
  conversation(h, ws, ftp).play_all({"USER a\r\n", "RETR pub/x.txt\r\n"}, {"220 hi\r\n"});
  conversation(h, workstation(40001), web).play_all({"GET / HTTP/1.0\r\n\r\n"});
  // A name the access carries wins.
  conversation(h, workstation(40002), web)
      .play_all({"GET / HTTP/1.1\r\nHost: www.example.test\r\n\r\n"});
  // Another workstation did not ask: no name.
  conversation(h, other_ws, ftp).play_all({"USER a\r\n", "RETR pub/y.txt\r\n"});
  EXPECT_EQ(sequence(h), (seq{"H2:files.example.test", "F21", "H2:files.example.test", "W21",
                              "H1:www.example.test", "W21", "F21"}));
  EXPECT_EQ(hosts_statistics()->from_dns, 2u);
  EXPECT_EQ(hosts_statistics()->dns_answers, 1u);

  // The answer lives for its TTL (60 s here).
  h.wait_ms(61000);
  conversation(h, workstation(40003), ftp).play_all({"USER a\r\n", "RETR pub/z.txt\r\n"});
  EXPECT_EQ(sequence(h).back(), "F21");
}

TEST(EngineHosts, NamesThroughACnameAndOverIpv6) {
  harness h(with_hosts());
  const endpoint ws6 = workstation6(), ftp6 = server6(21), ws = workstation(), telnet = server(23);
  endpoint resolver6 = server6(53, 53);
  h.play(dns_answer_frame(resolver6, ws6, "ftp6.example.test", address_of(ftp6)));
  h.play(dns_answer_frame(resolver(), ws, "term.example.test", address_of(telnet),
                          "host7.hosting.test"));
  conversation(h, ws6, ftp6).play_all({"USER a\r\n", "RETR f\r\n"});
  conversation(h, ws, telnet).play_all({}, {"login: "});
  EXPECT_EQ(sequence(h), (seq{"H2:ftp6.example.test", "F21", "H2:term.example.test", "L21"}));
}

// Behind a SOCKS proxy the name is the destination's: the SOCKS4a host, or
// what the workstation resolved for a SOCKS4 destination; never the
// proxy's own name.
TEST(EngineHosts, ThroughSocksTheNameIsTheDestinations) {
  harness h(with_hosts());
  const endpoint ws = workstation(), proxy = server(1080, 10);
  const uint8_t dest[4] = {203, 0, 113, 21};
  h.play(dns_answer_frame(resolver(), ws, "proxy.example.test", address_of(proxy)));
  h.play(dns_answer_frame(resolver(), ws, "files.example.test", ip_from_v4(dest)));
  conversation(h, ws, proxy)
      .play_all({socks4_request(dest, 21, "u"), "USER a\r\n", "RETR one\r\n"});
  conversation(h, workstation(40001), proxy)
      .play_all({std::string("\x04\x01\x00\x15\x00\x00\x00\x01u\0ftp.example.test\0", 27),
                 "USER a\r\n", "RETR two\r\n"});
  EXPECT_EQ(sequence(h), (seq{"H2:files.example.test", "$21", "H2:files.example.test", "F21",
                              "H1:ftp.example.test", "$21", "F21"}));
}

TEST(EngineHosts, BadDnsAnswersAreCountedAndTeachNothing) {
  harness h(with_hosts());
  const endpoint ws = workstation(), ftp = server(21);
  bytes bad = dns_answer_frame(resolver(), ws, "files.example.test", address_of(ftp));
  bad.resize(bad.size() - 2);  // the address cut (the IP and UDP lengths still say more)
  h.play(bad);
  h.play(udp_frame(resolver(), ws, {0x12, 0x34, 0x81}));
  conversation(h, ws, ftp).play_all({"USER a\r\n", "RETR f\r\n"});
  EXPECT_EQ(sequence(h), (seq{"F21"}));
  EXPECT_GE(hosts_statistics()->dns_bad, 1u);
}

// Two names on one address: the blocked one is reset, the other passes,
// and the address itself stays open.
TEST(EngineHostBlocks, BlockedNameIsResetOtherNamesOnTheAddressPass) {
  harness h(with_hosts(true));
  block_host(DEV_HOST_BLOCK, "Shop.Example.Test");
  const endpoint web = server(80);
  conversation shop(h, workstation(40000), web);
  shop.handshake();
  shop.client_sends("GET / HTTP/1.1\r\nHost: shop.example.test\r\n\r\n");
  EXPECT_EQ(h.injected.size(), 8u);  // four resets each way
  const size_t resets = h.injected.size();
  conversation www(h, workstation(40001), web);
  www.play_all({"GET / HTTP/1.1\r\nHost: www.example.test\r\n\r\n"});
  EXPECT_EQ(h.injected.size(), resets);
  EXPECT_EQ(sequence(h), (seq{"H1:shop.example.test", "W22", "H1:www.example.test", "W21"}));
  EXPECT_EQ(hosts_statistics()->blocked, 1u);
  EXPECT_EQ(h.stats().blocks_sent, 1u);
}

TEST(EngineHostBlocks, PatternsBlockNamesFromDnsAndFromTls) {
  harness h(with_hosts(true));
  block_host(DEV_HOST_BLOCK, "*.games.test");
  const endpoint ws = workstation(), ftp = server(21), tls = server(443);
  h.play(dns_answer_frame(resolver(), ws, "files.games.test", address_of(ftp)));
  conversation(h, ws, ftp).play_all({"USER a\r\n", "RETR f\r\n"});
  conversation(h, workstation(40001), tls).play_all({client_hello("play.games.test")});
  conversation(h, workstation(40002), tls).play_all({client_hello("games.test")});
  EXPECT_EQ(sequence(h), (seq{"H2:files.games.test", "F22", "H1:play.games.test", "B22",
                              "H1:games.test", "B21"}));
  EXPECT_EQ(h.stats().blocks_sent, 2u);

  block_host(DEV_HOST_OPEN, "*.games.test", 0);
  conversation(h, workstation(40003), tls).play_all({client_hello("play.games.test")});
  EXPECT_EQ(sequence(h).back(), "B21");
}

TEST(EngineHostBlocks, BlockWorksWithoutHostRecordsAndBadPatternsAreCounted) {
  harness h;
  block_host(DEV_HOST_BLOCK, "shop.example.test");
  block_host(DEV_HOST_BLOCK, "*.*.test");  // no pattern
  conversation(h, workstation(), server(80))
      .play_all({"GET / HTTP/1.1\r\nHost: shop.example.test\r\n\r\n"});
  EXPECT_EQ(sequence(h), (seq{"W22"}));
  EXPECT_EQ(h.stats().host_blocks_dropped, 1u);
}

}  // namespace
