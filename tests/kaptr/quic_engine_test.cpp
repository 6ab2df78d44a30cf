// QUIC through the engine: the access record of a client's Initials (once
// a connection, whatever order its packets come in), what is not reported
// (damaged packets, the capturing host, a full table, a handshake left
// unfinished too long), and the answers to a blocked connection with
// their check.
#include <gtest/gtest.h>

#include "apps/quic.h"
#include "frames_fixture.h"
#include "quic_fixture.h"
#include "quic_vectors.h"

namespace {

using namespace kaptr_test;
using namespace quic_test;

bytes unhex(std::string_view h) {
  bytes out;
  auto nibble = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(static_cast<uint8_t>(nibble(h[i]) << 4 | nibble(h[i + 1])));
  return out;
}

const quic_cid DCID = cid("\xa1\xa2\xa3\xa4\xa5\xa6\xa7\xa8");
const quic_cid SCID = cid("\xc1\xc2\xc3\xc4\xc5");

struct sample_case {
  const char *name;
  const char *packet;
  uint16_t port;
};

class QuicEngineSample : public testing::TestWithParam<sample_case> {};

// The published client Initial, on 443 and on another port: one record,
// and the same Initial sent again gives no second one.
TEST_P(QuicEngineSample, ClientInitialGivesOneAccessRecord) {
  harness h;
  const endpoint c = workstation(51000), s = server(GetParam().port);
  const bytes initial = unhex(GetParam().packet);
  h.play(udp_frame(c, s, initial));
  h.play(udp_frame(c, s, initial));
  ASSERT_EQ(h.types(), "B");
  const device_event &ev = h.records[0];
  EXPECT_EQ(text_of(ev), "example.com");
  EXPECT_EQ(ev.status, KAPTR_PASSED);
  EXPECT_EQ(ev.port, GetParam().port);
  EXPECT_EQ(0, std::memcmp(ev.client_address, c.ip, 4));
  EXPECT_EQ(0, std::memcmp(ev.site_address, s.ip, 4));
  EXPECT_EQ(0, std::memcmp(ev.client_mac, c.mac, 6));
  EXPECT_EQ(h.stats().quic_connections, 1u);
  EXPECT_TRUE(h.injected.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Versions, QuicEngineSample,
    testing::Values(sample_case{"v1_443", quic_vectors::V1_CLIENT_INITIAL, 443},
                    sample_case{"v2_443", quic_vectors::V2_CLIENT_INITIAL, 443},
                    sample_case{"v1_other_port", quic_vectors::V1_CLIENT_INITIAL, 8443},
                    sample_case{"v2_other_port", quic_vectors::V2_CLIENT_INITIAL, 4433}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(QuicEngine, ClientHelloOverTwoInitialsInReverseOrder) {
  for (uint32_t version : {QUIC_V1, QUIC_V2}) {
    harness h;
    const endpoint c = workstation(51001), s = server(443);
    const auto parts = split_hello(version, DCID, SCID, "two.example.net", 40);
    h.play(udp_frame(c, s, parts[1]));
    EXPECT_EQ(h.types(), "");
    h.play(udp_frame(s, c, unhex(quic_vectors::V1_SERVER_INITIAL)));  // the server's, not read
    h.play(udp_frame(c, s, parts[0]));
    ASSERT_EQ(h.types(), "B");
    EXPECT_EQ(text_of(h.records[0]), "two.example.net");
    EXPECT_EQ(h.stats().quic_connections, 1u);
  }
}

// A damaged packet does not open: nothing, and the connection's good
// packet still gives its record afterwards.
TEST(QuicEngine, DamagedInitialGivesNothing) {
  harness h;
  const endpoint c = workstation(51002), s = server(443);
  const bytes good = unhex(quic_vectors::V1_CLIENT_INITIAL);
  for (size_t at : {size_t{3}, size_t{10}, size_t{600}, good.size() - 1}) {
    bytes bad = good;
    bad[at] ^= 0x80;
    h.play(udp_frame(c, s, bad));
  }
  h.play(udp_frame(c, s, bytes(good.begin(), good.begin() + 700)));  // cut short
  EXPECT_EQ(h.types(), "");
  EXPECT_EQ(h.stats().quic_connections, 0u);
  h.play(udp_frame(c, s, good));
  EXPECT_EQ(h.types(), "B");
}

TEST(QuicEngine, CapturingHostIsNotReported) {
  harness h;
  const endpoint c = workstation(51003), s = server(443);
  engine_local_address(c.ip);
  h.play(udp_frame(c, s, unhex(quic_vectors::V1_CLIENT_INITIAL)));
  const uint8_t none[4] = {};
  engine_local_address(none);
  EXPECT_EQ(h.types(), "");
}

TEST(QuicEngine, FullTableRefusesAndCounts) {
  engine_options o = harness::default_options();
  o.limits.quic_connections = 1;
  harness h(o);
  const endpoint c = workstation(51004), s = server(443);
  const bytes m = hello_message("first.example.net");
  // A handshake left waiting holds the only entry.
  h.play(udp_frame(c, s, client_initial(QUIC_V1, DCID, SCID, 0, crypto_frame(0, m.data(), 30))));
  h.play(udp_frame(workstation(51005), s, unhex(quic_vectors::V1_CLIENT_INITIAL)));
  EXPECT_EQ(h.types(), "");
  EXPECT_EQ(h.stats().quic_dropped, 1u);
  // Unfinished, it goes after 30 s idle; the next connection then fits.
  h.wait_ms(31000);
  h.play(udp_frame(c, s, client_initial(QUIC_V1, DCID, SCID, 1,
                                        crypto_frame(30, m.data() + 30, m.size() - 30))));
  EXPECT_EQ(h.types(), "");  // its first part was forgotten with it
  h.wait_ms(31000);
  h.play(udp_frame(workstation(51005), s, unhex(quic_vectors::V1_CLIENT_INITIAL)));
  EXPECT_EQ(h.types(), "B");
}

// ---- blocking ---------------------------------------------------------

struct blocked : testing::Test {
  harness h{options()};
  endpoint c = workstation(52000), s = server(443, 9);
  bytes initial = client_initial(QUIC_V2, DCID, SCID, 0, [] {
    const bytes m = hello_message("blocked.example.net");
    return crypto_frame(0, m.data(), m.size());
  }());

  static engine_options options() {
    engine_options o = harness::default_options();
    o.enforce = true;
    return o;
  }
  void SetUp() override { h.address(DEV_SITE_BLOCK, "203.0.113.9", 2); }
  void client_sends() { h.play(udp_frame(c, s, initial)); }
};

uint16_t be16(const bytes &b, size_t at) { return static_cast<uint16_t>(b[at] << 8 | b[at + 1]); }

TEST_F(blocked, AnswersWithPortUnreachableAndASealedClose) {
  client_sends();
  ASSERT_EQ(h.types(), "B");
  EXPECT_EQ(h.records[0].status, KAPTR_BLOCKED_SITE);
  EXPECT_EQ(text_of(h.records[0]), "blocked.example.net");
  ASSERT_EQ(h.injected.size(), 2u);

  // ICMP type 3 code 3 from the server to the workstation, quoting its
  // datagram: addresses, protocol, ports and the first payload bytes.
  const bytes &icmp = h.injected[0];
  ASSERT_GE(icmp.size(), ETH_LEN + IP_LEN + 8 + IP_LEN + UDP_LEN + 64);
  EXPECT_LE(icmp.size() - ETH_LEN, 576u);
  EXPECT_EQ(0, std::memcmp(icmp.data(), c.mac, 6));
  EXPECT_EQ(0, std::memcmp(icmp.data() + 6, s.mac, 6));
  const uint8_t *ip = icmp.data() + ETH_LEN;
  EXPECT_EQ(ip[9], 1);
  EXPECT_EQ(0, std::memcmp(ip + 12, s.ip, 4));
  EXPECT_EQ(0, std::memcmp(ip + 16, c.ip, 4));
  EXPECT_EQ(be16(icmp, ETH_LEN + 2), icmp.size() - ETH_LEN);
  EXPECT_EQ(fold(sum16(ip, IP_LEN)), 0);
  const uint8_t *msg = ip + IP_LEN;
  EXPECT_EQ(msg[0], 3);
  EXPECT_EQ(msg[1], 3);
  EXPECT_EQ(fold(sum16(msg, icmp.size() - ETH_LEN - IP_LEN)), 0);
  const uint8_t *quoted = msg + 8;
  EXPECT_EQ(quoted[0], 0x45);
  EXPECT_EQ(quoted[9], IPPROTO_UDP_NUM);
  EXPECT_EQ(0, std::memcmp(quoted + 12, c.ip, 4));
  EXPECT_EQ(0, std::memcmp(quoted + 16, s.ip, 4));
  EXPECT_EQ(get16(quoted + 2), IP_LEN + UDP_LEN + initial.size());
  EXPECT_EQ(fold(sum16(quoted, IP_LEN)), 0);
  EXPECT_EQ(get16(quoted + IP_LEN), c.port);
  EXPECT_EQ(get16(quoted + IP_LEN + 2), s.port);
  EXPECT_EQ(0, std::memcmp(quoted + IP_LEN + UDP_LEN, initial.data(), 64));
  // The quoted UDP checksum is the datagram's own.
  const bytes sent = udp_frame(c, s, initial);
  EXPECT_EQ(get16(quoted + IP_LEN + 6), get16(sent.data() + ETH_LEN + IP_LEN + 6));

  // The server's Initial, to the client's id, from its original one,
  // opened with the server keys: a CONNECTION_CLOSE.
  const bytes &udp = h.injected[1];
  ASSERT_TRUE(checksums_valid(udp));
  EXPECT_EQ(0, std::memcmp(udp.data(), c.mac, 6));
  EXPECT_EQ(0, std::memcmp(udp.data() + ETH_LEN + 12, s.ip, 4));
  EXPECT_EQ(be16(udp, ETH_LEN + IP_LEN), s.port);
  EXPECT_EQ(be16(udp, ETH_LEN + IP_LEN + 2), c.port);
  const uint8_t *d = udp.data() + ETH_LEN + IP_LEN + UDP_LEN;
  const size_t len = udp.size() - ETH_LEN - IP_LEN - UDP_LEN;
  size_t at = 0;
  quic_packet p;
  ASSERT_EQ(quic_next_packet(d, len, &at, &p), 1);
  EXPECT_EQ(p.version, QUIC_V2);
  EXPECT_EQ(p.type, QUIC_INITIAL);
  EXPECT_TRUE(quic_cid_equal(&p.dcid, &SCID));
  EXPECT_TRUE(quic_cid_equal(&p.scid, &DCID));
  quic_keys client, server;
  ASSERT_EQ(quic_initial_keys(QUIC_V2, DCID.bytes, DCID.len, &client, &server), 1);
  uint8_t scratch[256];
  const uint8_t *frames = nullptr;
  size_t frames_len = 0;
  uint64_t pn = 0;
  EXPECT_EQ(quic_open_initial(&client, d, &p, -1, scratch, sizeof scratch, &frames, &frames_len,
                              &pn), 0);
  ASSERT_EQ(quic_open_initial(&server, d, &p, -1, scratch, sizeof scratch, &frames, &frames_len,
                              &pn), 1);
  ASSERT_GE(frames_len, 4u);
  EXPECT_EQ(frames[0], 0x1c);
  EXPECT_EQ(frames[1], QUIC_CONNECTION_REFUSED);
  EXPECT_EQ(h.stats().quic_blocks_sent, 1u);
}

// The client sends its Initial again within the check: answered again,
// one block; then quiet: held.
TEST_F(blocked, RepeatedWithinTheCheckThenHeld) {
  client_sends();
  h.wait_ms(500);
  client_sends();
  h.wait_ms(800);
  client_sends();
  EXPECT_EQ(h.injected.size(), 6u);
  EXPECT_EQ(h.types(), "B");
  EXPECT_EQ(h.stats().quic_blocks_sent, 1u);
  h.wait_ms(1900);
  EXPECT_EQ(h.stats().quic_blocks_held, 0u);
  h.wait_ms(200);
  EXPECT_EQ(h.stats().quic_blocks_held, 1u);
  EXPECT_EQ(h.stats().quic_blocks_failed, 0u);
}

// Datagrams still coming after the check's time: failed, no more answers.
TEST_F(blocked, DataAfterTheCheckFails) {
  client_sends();
  h.wait_ms(1500);
  client_sends();
  h.wait_ms(1000);
  h.play(udp_frame(c, s, bytes{0x40, 1, 2, 3, 4, 5, 6, 7}));  // a short header packet
  EXPECT_EQ(h.injected.size(), 4u);
  EXPECT_EQ(h.stats().quic_blocks_failed, 1u);
  h.wait_ms(5000);
  EXPECT_EQ(h.stats().quic_blocks_held, 0u);
}

TEST_F(blocked, InjectRefusedCountsNoBlock) {
  h.inject_result = 0;
  client_sends();
  EXPECT_EQ(h.stats().quic_blocks_sent, 0u);
  EXPECT_EQ(h.stats().inject_failed, 2u);
  client_sends();
  EXPECT_EQ(h.injected.size(), 2u);  // no check, no repeat
}

TEST(QuicEngine, BlockedWithoutEnforcementIsOnlyReported) {
  harness h;
  h.address(DEV_SITE_BLOCK, "203.0.113.5", 2);
  h.play(udp_frame(workstation(52001), server(443), unhex(quic_vectors::V1_CLIENT_INITIAL)));
  ASSERT_EQ(h.types(), "B");
  EXPECT_EQ(h.records[0].status, KAPTR_BLOCKED_SITE);
  EXPECT_TRUE(h.injected.empty());
}

}  // namespace
