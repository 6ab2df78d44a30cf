// The engine over IPv6: the parsers' accesses in the IPv6 record, the
// charge figures, the verdicts of IPv6 address records (and of IPv4 ones,
// which do not reach IPv6 hosts), resets and QUIC's ICMPv6 answer.
#include <gtest/gtest.h>

#include <cstring>

#include "apps/quic.h"
#include "frames_fixture.h"
#include "quic_fixture.h"

namespace {

using namespace kaptr_test;
using namespace quic_test;

const std::string REQ = "GET /index.html HTTP/1.1\r\nHost: www.example.com\r\n\r\n";

engine_options enforcing() {
  engine_options o = harness::default_options();
  o.enforce = true;
  return o;
}

std::string text6(const device_event6 &ev) {
  return std::string(reinterpret_cast<const char *>(ev.text),
                     strnlen(reinterpret_cast<const char *>(ev.text), sizeof ev.text));
}

void expect_head(const device_event6 &ev, char letter, uint16_t status, const endpoint &c,
                 const endpoint &s) {
  EXPECT_EQ(ev.type, static_cast<uint8_t>(letter) | DEV_FORM_IPV6_WORD);
  EXPECT_EQ(ev.status, status);
  EXPECT_EQ(ev.client_address, c.ip6);
  EXPECT_EQ(ev.site_address, s.ip6);
  EXPECT_EQ(0, std::memcmp(ev.client_mac, c.mac, 6));
  EXPECT_EQ(ev.port, s.port);
}

// Each TCP parser's access over IPv6, with the connection's charge figures.
TEST(EngineIpv6, AccessesOverTcpGiveIpv6Records) {
  struct row {
    const char *name;
    uint16_t port;
    std::string data;
    char letter;
    const char *text;
  } rows[] = {
      {"http", 80, REQ, 'W', "/index.html"},
      {"tls_sni", 443, client_hello("www.example.org"), 'B', "www.example.org"},
      {"ftp", 21, "USER anonymous\r\nRETR /pub/file.txt\r\n", 'F', "/pub/file.txt"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    harness h;
    const endpoint c = workstation6(40000), s = server6(r.port);
    conversation conv(h, c, s);
    conv.play_all({r.data}, {"ok"});
    const std::vector<device_event6> got = h.records6();
    ASSERT_EQ(got.size(), 2u) << h.types();
    EXPECT_EQ(got.size(), h.records.size());  // nothing in the IPv4 form
    expect_head(got[0], r.letter, KAPTR_PASSED, c, s);
    EXPECT_EQ(text6(got[0]), r.text);
    // Only the filled part goes out.
    EXPECT_EQ(h.raw[0].size(), EVENT6_TEXT_OFFSET + std::strlen(r.text) + 1);

    expect_head(got[1], 'N', KAPTR_PASSED, c, s);
    device_charge6 charge;
    decode_device_charge6(got[1].text, &charge);
    EXPECT_EQ(charge.first, c.ip6);
    EXPECT_EQ(charge.second, s.ip6);
    EXPECT_EQ(charge.flags, 2);
    EXPECT_EQ(charge.port, r.port);
    // The last ACK comes after both FINs ended the connection.
    EXPECT_EQ(charge.frames, 9u);
    EXPECT_EQ(h.raw[1].size(), EVENT6_TEXT_OFFSET + CHARGE6_SIZE);
    EXPECT_EQ(h.stats().ipv6_frames, 10u);
    // The same conversation over IPv4 charges 20 bytes less a frame.
    harness h4;
    conversation conv4(h4, workstation(40000), server(r.port));
    conv4.play_all({r.data}, {"ok"});
    ASSERT_EQ(h4.types(), std::string(1, r.letter) + "N");
    const uint8_t *b4 = h4.records[1].text + 24;  // le32
    const uint32_t bytes4 = static_cast<uint32_t>(b4[0] | b4[1] << 8 | b4[2] << 16 | b4[3] << 24);
    EXPECT_EQ(charge.bytes, bytes4 + 9 * (IP6_LEN - IP_LEN));
    EXPECT_EQ(h4.stats().ipv6_frames, 0u);
  }
}

// A text longer than the IPv6 record's room is cut to 163 characters.
TEST(EngineIpv6, LongPathIsCutToTheShorterText) {
  harness h;
  conversation conv(h, workstation6(), server6(80));
  const std::string path = "/" + std::string(300, 'p');
  conv.play_all({"GET " + path + " HTTP/1.1\r\nHost: a\r\n\r\n"});
  ASSERT_FALSE(h.records6().empty());
  EXPECT_EQ(text6(h.records6()[0]), path.substr(0, EVENT6_TEXT_SIZE - 1));
  EXPECT_EQ(h.raw[0].size(), DEVICE_EVENT_SIZE);
}

// Verdicts: IPv6 records block IPv6 sites and restrict IPv6 workstations;
// an IPv4 record reaches only IPv4 hosts; a mapped address in an IPv6
// record is the IPv4 one; opening lifts the block.
TEST(EngineIpv6, AddressRecordsOfEitherForm) {
  harness h;
  auto status_of = [&h](const endpoint &c, const endpoint &s) {
    const size_t before = h.records.size();
    conversation conv(h, c, s);
    conv.handshake();
    conv.client_sends(REQ);
    EXPECT_EQ(h.records.size(), before + 1);
    return h.records.empty() ? 0 : h.records.back().status;
  };
  h.address6(DEV_SITE_BLOCK, "2001:db8:1::5", 2);
  EXPECT_EQ(status_of(workstation6(40001), server6(80)), KAPTR_BLOCKED_SITE);
  EXPECT_EQ(status_of(workstation6(40002), server6(80, 6)), KAPTR_PASSED);
  h.address(DEV_SITE_BLOCK, "203.0.113.6", 2);
  EXPECT_EQ(status_of(workstation6(40003), server6(80, 6)), KAPTR_PASSED);
  EXPECT_EQ(status_of(workstation(40004), server(80, 6)), KAPTR_BLOCKED_SITE);
  h.address6(DEV_SITE_OPEN, "::ffff:203.0.113.6", 0);
  EXPECT_EQ(status_of(workstation(40005), server(80, 6)), KAPTR_PASSED);
  h.address6(DEV_SITE_OPEN, "2001:db8:1::5", 0);
  EXPECT_EQ(status_of(workstation6(40006), server6(80)), KAPTR_PASSED);

  h.address6(DEV_CLIENT_RESTRICT, "2001:db8::8", 2);
  EXPECT_EQ(status_of(workstation6(40007, 8), server6(80)), KAPTR_BLOCKED_CLIENT);
  EXPECT_EQ(status_of(workstation6(40008, 7), server6(80)), KAPTR_PASSED);
  h.address6(DEV_CLIENT_RESTRICT, "2001:db8::9", 1);
  EXPECT_EQ(status_of(workstation6(40009, 9), server6(80)), KAPTR_LOGIN_REQUIRED);
  h.address6(DEV_CLIENT_OPEN, "2001:db8::8", 0);
  EXPECT_EQ(status_of(workstation6(40010, 8), server6(80)), KAPTR_PASSED);
}

// A blocked IPv6 connection: four RSTs each way, IPv6 with the right
// checksum, at the stepped sequence numbers the IPv4 resets use.
TEST(EngineIpv6, BlockedConnectionIsResetOverIpv6) {
  harness h(enforcing());
  h.address6(DEV_SITE_BLOCK, "2001:db8:1::5", 2);
  const endpoint ws = workstation6(), srv = server6(80);
  conversation conv(h, ws, srv);
  conv.handshake();
  conv.server_sends("banner");
  const uint32_t server_next = conv.server_seq;
  h.play(tcp_frame(ws, srv, conv.client_seq, server_next, TCP_ACK | TCP_PSH, REQ));
  const uint32_t client_next = conv.client_seq + static_cast<uint32_t>(REQ.size());
  ASSERT_EQ(h.records6().size(), 1u);
  EXPECT_EQ(h.records6()[0].status, KAPTR_BLOCKED_SITE);

  ASSERT_EQ(h.injected.size(), 8u);
  std::vector<uint32_t> to_client, to_server;
  for (const bytes &raw : h.injected) {
    EXPECT_EQ(raw.size(), ETH_LEN + IP6_LEN + TCP_LEN);
    EXPECT_TRUE(checksums_valid(raw));
    frame_view v;
    ASSERT_EQ(decode_frame(LINK_ETHERNET, raw.data(), raw.size(), &v), FRAME_OK);
    EXPECT_TRUE(v.ipv6);
    EXPECT_EQ(v.tcp_flags, TCP_RST | TCP_ACK);
    const bool toward_client = v.dst_ip == ws.ip6;
    const endpoint &from = toward_client ? srv : ws, &to = toward_client ? ws : srv;
    EXPECT_EQ(v.src_ip, from.ip6);
    EXPECT_EQ(v.dst_ip, to.ip6);
    EXPECT_EQ(0, std::memcmp(v.dst_mac, to.mac, 6));
    EXPECT_EQ(v.src_port, from.port);
    EXPECT_EQ(v.ack, toward_client ? client_next : server_next);
    (toward_client ? to_client : to_server).push_back(v.seq);
  }
  EXPECT_EQ(to_client, (std::vector<uint32_t>{server_next, server_next + 1460,
                                              server_next + 2920, server_next + 4380}));
  EXPECT_EQ(to_server, (std::vector<uint32_t>{client_next, client_next + 1460,
                                              client_next + 2920, client_next + 4380}));
  EXPECT_EQ(h.stats().blocks_sent, 1u);
}

const quic_cid DCID = cid("\xa1\xa2\xa3\xa4\xa5\xa6\xa7\xa8");
const quic_cid SCID = cid("\xc1\xc2\xc3\xc4\xc5");

bytes quic_initial(const char *host) {
  const bytes m = hello_message(host);
  return client_initial(QUIC_V1, DCID, SCID, 0, crypto_frame(0, m.data(), m.size()));
}

TEST(EngineIpv6, QuicInitialGivesAnIpv6Record) {
  harness h;
  const endpoint c = workstation6(51000), s = server6(443);
  h.play(udp_frame(c, s, quic_initial("quic.example.net")));
  ASSERT_EQ(h.records6().size(), 1u);
  expect_head(h.records6()[0], 'B', KAPTR_PASSED, c, s);
  EXPECT_EQ(text6(h.records6()[0]), "quic.example.net");
  EXPECT_EQ(h.stats().quic_connections, 1u);
}

// A blocked QUIC connection over IPv6: an ICMPv6 port unreachable quoting
// the client's datagram, and the server's closing Initial over IPv6.
TEST(EngineIpv6, BlockedQuicIsAnsweredWithIcmpv6) {
  harness h(enforcing());
  h.address6(DEV_SITE_BLOCK, "2001:db8:1::9", 2);
  const endpoint c = workstation6(52000), s = server6(443, 9);
  const bytes initial = quic_initial("blocked.example.net");
  const bytes sent = udp_frame(c, s, initial);
  h.play(sent);
  ASSERT_EQ(h.records6().size(), 1u);
  EXPECT_EQ(h.records6()[0].status, KAPTR_BLOCKED_SITE);
  ASSERT_EQ(h.injected.size(), 2u);

  const bytes &icmp = h.injected[0];
  EXPECT_TRUE(checksums_valid(icmp));
  EXPECT_EQ(get16(icmp.data() + 12), 0x86dd);
  EXPECT_LE(icmp.size() - ETH_LEN, 1280u);
  EXPECT_EQ(0, std::memcmp(icmp.data(), c.mac, 6));
  const uint8_t *ip6 = icmp.data() + ETH_LEN;
  EXPECT_EQ(ip6[6], 58);
  EXPECT_EQ(0, std::memcmp(ip6 + 8, s.ip6.bytes, 16));
  EXPECT_EQ(0, std::memcmp(ip6 + 24, c.ip6.bytes, 16));
  EXPECT_EQ(ip6[IP6_LEN], 1);      // destination unreachable
  EXPECT_EQ(ip6[IP6_LEN + 1], 4);  // port unreachable
  // The quote: the datagram's header and UDP header as sent, checksum too.
  EXPECT_EQ(0, std::memcmp(ip6 + IP6_LEN + 8, sent.data() + ETH_LEN, IP6_LEN + UDP_LEN));
  EXPECT_EQ(0, std::memcmp(ip6 + IP6_LEN + 8 + IP6_LEN + UDP_LEN, initial.data(), 64));

  const bytes &close = h.injected[1];
  EXPECT_TRUE(checksums_valid(close));
  frame_view v;
  ASSERT_EQ(decode_frame(LINK_ETHERNET, close.data(), close.size(), &v), FRAME_OK);
  EXPECT_EQ(v.src_ip, s.ip6);
  EXPECT_EQ(v.dst_ip, c.ip6);
  EXPECT_EQ(v.dst_port, c.port);
  size_t at = 0;
  quic_packet p;
  ASSERT_EQ(quic_next_packet(v.payload, v.payload_len, &at, &p), 1);
  EXPECT_EQ(p.type, QUIC_INITIAL);
  EXPECT_TRUE(quic_cid_equal(&p.dcid, &SCID));
  EXPECT_EQ(h.stats().quic_blocks_sent, 1u);
}

// IPv6 flows and IPv4 flows with the same ports stay apart; RADIUS over
// IPv6 is passed over.
TEST(EngineIpv6, FamiliesDoNotMix) {
  harness h;
  conversation v6(h, workstation6(40000), server6(80));
  conversation v4(h, workstation(40000), server(80));
  v6.handshake();
  v4.handshake();
  v6.client_sends("GET /six HTTP/1.1\r\nHost: a\r\n\r\n");
  v4.client_sends("GET /four HTTP/1.1\r\nHost: a\r\n\r\n");
  ASSERT_EQ(h.records.size(), 2u);
  ASSERT_EQ(h.records6().size(), 1u);
  EXPECT_EQ(text6(h.records6()[0]), "/six");
  EXPECT_EQ(h.records[1].type, 'W');
  EXPECT_EQ(text_of(h.records[1]), "/four");

  const uint8_t framed[4] = {198, 51, 100, 77};
  h.play(udp_frame(workstation6(1812), server6(1812),
                   radius(1, 1, {user_name("alice"), framed_ip(framed)})));
  EXPECT_EQ(h.records.size(), 2u);
}

}  // namespace
