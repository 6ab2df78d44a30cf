// Verdicts from the monitor's address records, and enforcing them: the
// resets a blocked connection gets in both directions, and whether they
// held.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "frames_fixture.h"

using namespace kaptr_test;

namespace {

const std::string REQ = "GET /page HTTP/1.1\r\nHost: www.example.com\r\n\r\n";

struct address_step {
  uint16_t code;
  const char *address;
  uint32_t value;
};

struct verdict_case {
  const char *name;
  std::vector<address_step> steps;
  uint16_t status;
};

class Verdicts : public testing::TestWithParam<verdict_case> {};

// The workstation is 198.51.100.7 (MAC 00a0c9112207), the server 203.0.113.5.
TEST_P(Verdicts, AddressRecordsDecideTheStatusOfLaterAccesses) {
  harness h;
  for (const address_step &s : GetParam().steps) h.address(s.code, s.address, s.value);
  conversation conv(h, workstation(), server(80));
  conv.play_all({REQ});
  ASSERT_EQ(h.types(), "WN");
  EXPECT_EQ(h.records[0].status, GetParam().status);
  EXPECT_EQ(h.records[1].status, KAPTR_PASSED);  // charge records carry no verdict
  EXPECT_TRUE(h.injected.empty());               // not enforcing
}

INSTANTIATE_TEST_SUITE_P(
    Engine, Verdicts,
    testing::Values(
        verdict_case{"none", {}, KAPTR_PASSED},
        verdict_case{"site_blocked", {{DEV_SITE_BLOCK, "203.0.113.5", 2}}, KAPTR_BLOCKED_SITE},
        verdict_case{"site_blocked_with_level_zero", {{DEV_SITE_BLOCK, "203.0.113.5", 0}},
                     KAPTR_BLOCKED_SITE},
        verdict_case{"site_opened",
                     {{DEV_SITE_BLOCK, "203.0.113.5", 2}, {DEV_SITE_OPEN, "203.0.113.5", 0}},
                     KAPTR_PASSED},
        verdict_case{"other_site_blocked", {{DEV_SITE_BLOCK, "203.0.113.6", 2}}, KAPTR_PASSED},
        verdict_case{"workstation_as_site", {{DEV_SITE_BLOCK, "198.51.100.7", 2}}, KAPTR_PASSED},
        verdict_case{"client_restricted", {{DEV_CLIENT_RESTRICT, "198.51.100.7", 2}},
                     KAPTR_BLOCKED_CLIENT},
        verdict_case{"client_needs_login", {{DEV_CLIENT_RESTRICT, "198.51.100.7", 1}},
                     KAPTR_LOGIN_REQUIRED},
        verdict_case{"client_both_bits", {{DEV_CLIENT_RESTRICT, "198.51.100.7", 3}},
                     KAPTR_BLOCKED_CLIENT},
        verdict_case{"client_level_changed",
                     {{DEV_CLIENT_RESTRICT, "198.51.100.7", 2},
                      {DEV_CLIENT_RESTRICT, "198.51.100.7", 1}},
                     KAPTR_LOGIN_REQUIRED},
        verdict_case{"client_opened",
                     {{DEV_CLIENT_RESTRICT, "198.51.100.7", 2}, {DEV_CLIENT_OPEN, "198.51.100.7", 0}},
                     KAPTR_PASSED},
        verdict_case{"client_restricted_by_mac", {{DEV_CLIENT_RESTRICT, "00a0c9112207", 2}},
                     KAPTR_BLOCKED_CLIENT},
        verdict_case{"client_mac_opened",
                     {{DEV_CLIENT_RESTRICT, "00a0c9112207", 1}, {DEV_CLIENT_OPEN, "00a0c9112207", 0}},
                     KAPTR_PASSED},
        verdict_case{"other_mac", {{DEV_CLIENT_RESTRICT, "00a0c9112208", 2}}, KAPTR_PASSED},
        verdict_case{"server_as_client", {{DEV_CLIENT_RESTRICT, "203.0.113.5", 2}}, KAPTR_PASSED},
        verdict_case{"site_before_client",
                     {{DEV_CLIENT_RESTRICT, "198.51.100.7", 1}, {DEV_SITE_BLOCK, "203.0.113.5", 2}},
                     KAPTR_BLOCKED_SITE}),
    [](const testing::TestParamInfo<verdict_case> &info) { return std::string(info.param.name); });

TEST(EngineVerdicts, ApplyToEveryAccessTypeAndLiftForLaterOnes) {
  harness h;
  h.address(DEV_CLIENT_RESTRICT, "198.51.100.7", 2);
  conversation ftp(h, workstation(41000), server(21)), telnet(h, workstation(41001), server(23));
  ftp.handshake();
  ftp.client_sends("RETR a.txt\r\n");
  telnet.handshake();
  telnet.client_sends("x");
  h.address(DEV_CLIENT_OPEN, "198.51.100.7", 0);
  ftp.client_sends("STOR b.txt\r\n");
  ASSERT_EQ(h.types(), "FLT");
  EXPECT_EQ(h.records[0].status, KAPTR_BLOCKED_CLIENT);
  EXPECT_EQ(h.records[1].status, KAPTR_BLOCKED_CLIENT);
  EXPECT_EQ(h.records[2].status, KAPTR_PASSED);
}

TEST(EngineVerdicts, SocksDestinationIsCheckedForTheProxiedAccesses) {
  harness h;
  h.address(DEV_SITE_BLOCK, "203.0.113.9", 2);
  const uint8_t dest[4] = {203, 0, 113, 9};
  conversation conv(h, workstation(), server(1080));
  conv.handshake();
  conv.client_sends(socks4_request(dest, 80, "fred"));
  conv.client_sends(REQ);
  ASSERT_EQ(h.types(), "$W");
  EXPECT_EQ(h.records[0].status, KAPTR_PASSED);
  EXPECT_EQ(h.records[1].status, KAPTR_BLOCKED_SITE);
  EXPECT_EQ(0, std::memcmp(h.records[1].site_address, server(1080).ip, 4));
}

TEST(EngineVerdicts, FullTableRefusesAddressesUntilOneIsOpened) {
  engine_options o = harness::default_options();
  o.limits.blocked_addresses = 2;
  harness h(o);
  h.address(DEV_SITE_BLOCK, "203.0.113.1", 2);
  h.address(DEV_CLIENT_RESTRICT, "198.51.100.9", 2);
  h.address(DEV_SITE_BLOCK, "203.0.113.5", 2);  // no room
  h.address(DEV_SITE_BLOCK, "203.0.113.1", 2);  // already there: no room needed
  EXPECT_EQ(h.stats().addresses_dropped, 1u);
  conversation first(h, workstation(41000), server(80));
  first.play_all({REQ});
  h.address(DEV_SITE_OPEN, "203.0.113.1", 0);
  h.address(DEV_SITE_BLOCK, "203.0.113.5", 2);
  conversation second(h, workstation(41001), server(80));
  second.play_all({REQ});
  ASSERT_EQ(h.types(), "WNWN");
  EXPECT_EQ(h.records[0].status, KAPTR_PASSED);
  EXPECT_EQ(h.records[2].status, KAPTR_BLOCKED_SITE);
  EXPECT_EQ(h.stats().addresses_dropped, 1u);
}

// Enforcement.

engine_options enforcing() {
  engine_options o = harness::default_options();
  o.enforce = true;
  o.reset_check_ms = 2000;
  return o;
}

struct segment {
  frame_view view;
  bytes raw;
};

std::vector<segment> decode_all(const std::vector<bytes> &frames) {
  std::vector<segment> out;
  for (const bytes &f : frames) {
    segment s;
    s.raw = f;
    EXPECT_EQ(decode_frame(LINK_ETHERNET, s.raw.data(), s.raw.size(), &s.view), FRAME_OK);
    out.push_back(s);
  }
  return out;
}

TEST(EngineEnforce, BlockedConnectionIsResetBothWaysAtSteppedSequenceNumbers) {
  harness h(enforcing());
  h.address(DEV_SITE_BLOCK, "203.0.113.5", 2);
  const endpoint ws = workstation(), srv = server(80);
  conversation conv(h, ws, srv);
  conv.handshake();
  conv.server_sends("banner");
  // The workstation's next byte from the server is the one it acknowledges,
  // not the end of what the server has in flight.
  const uint32_t server_next = conv.server_seq;
  h.play(tcp_frame(srv, ws, server_next, conv.client_seq, TCP_ACK | TCP_PSH, "in flight"));
  h.play(tcp_frame(ws, srv, conv.client_seq, server_next, TCP_ACK | TCP_PSH, REQ));
  const uint32_t client_next = conv.client_seq + static_cast<uint32_t>(REQ.size());
  ASSERT_EQ(h.types(), "W");
  EXPECT_EQ(h.records[0].status, KAPTR_BLOCKED_SITE);

  const std::vector<segment> sent = decode_all(h.injected);
  std::vector<uint32_t> to_client, to_server;
  for (const segment &s : sent) {
    EXPECT_TRUE(checksums_valid(s.raw));
    EXPECT_TRUE(s.view.tcp_flags & TCP_RST);
    EXPECT_EQ(s.view.payload_wire, 0u);
    const bool toward_client = std::memcmp(ip_v4(s.view.dst_ip), ws.ip, 4) == 0;
    const endpoint &from = toward_client ? srv : ws, &to = toward_client ? ws : srv;
    EXPECT_EQ(0, std::memcmp(s.view.src_mac, from.mac, 6));
    EXPECT_EQ(0, std::memcmp(s.view.dst_mac, to.mac, 6));
    EXPECT_EQ(0, std::memcmp(ip_v4(s.view.src_ip), from.ip, 4));
    EXPECT_EQ(0, std::memcmp(ip_v4(s.view.dst_ip), to.ip, 4));
    EXPECT_EQ(s.view.src_port, from.port);
    EXPECT_EQ(s.view.dst_port, to.port);
    (toward_client ? to_client : to_server).push_back(s.view.seq);
  }
  EXPECT_EQ(to_client, (std::vector<uint32_t>{server_next, server_next + 1460,
                                              server_next + 2920, server_next + 4380}));
  EXPECT_EQ(to_server, (std::vector<uint32_t>{client_next, client_next + 1460,
                                              client_next + 2920, client_next + 4380}));
  EXPECT_EQ(h.stats().blocks_sent, 1u);
}

TEST(EngineEnforce, ConnectionIsResetOnceButEachBlockedItemReported) {
  harness h(enforcing());
  h.address(DEV_CLIENT_RESTRICT, "198.51.100.7", 2);
  conversation conv(h, workstation(), server(80));
  conv.handshake();
  conv.client_sends(REQ + REQ);
  conv.client_sends(REQ);
  EXPECT_EQ(h.types(), "WWW");
  EXPECT_EQ(h.injected.size(), 8u);
  EXPECT_EQ(h.stats().blocks_sent, 1u);
}

TEST(EngineEnforce, PassedAccessesAndUnenforcedBlocksAreNotReset) {
  {
    harness h(enforcing());
    conversation conv(h, workstation(), server(80));
    conv.play_all({REQ});
    EXPECT_TRUE(h.injected.empty());
  }
  {
    harness h;  // enforce off
    h.address(DEV_SITE_BLOCK, "203.0.113.5", 2);
    conversation conv(h, workstation(), server(80));
    conv.play_all({REQ});
    EXPECT_EQ(h.records[0].status, KAPTR_BLOCKED_SITE);
    EXPECT_TRUE(h.injected.empty());
    EXPECT_EQ(h.stats().blocks_sent, 0u);
  }
}

enum class after_reset { quiet, payload_in_grace, payload_later, client_payload_later,
                         resets_seen_then_quiet, resets_seen_then_payload, flushed };

class HeldCheck : public testing::TestWithParam<after_reset> {};

TEST_P(HeldCheck, SettlesAsHeldOrFailed) {
  harness h(enforcing());
  h.address(DEV_SITE_BLOCK, "203.0.113.5", 2);
  conversation conv(h, workstation(), server(80));
  conv.handshake();
  conv.client_sends(REQ);  // blocked and reset here
  ASSERT_EQ(h.stats().blocks_sent, 1u);
  bool fails = false;
  switch (GetParam()) {
    case after_reset::quiet:
      break;
    case after_reset::payload_in_grace:
      conv.server_sends("HTTP/1.1 200 OK\r\n");  // already in flight
      break;
    case after_reset::payload_later:
      h.now_us += 100000;
      conv.server_sends("HTTP/1.1 200 OK\r\n");
      fails = true;
      break;
    case after_reset::client_payload_later:
      h.wait_ms(1000);
      conv.client_sends(REQ);
      fails = true;
      break;
    case after_reset::resets_seen_then_quiet:
    case after_reset::resets_seen_then_payload: {
      // The capture sees the resets it sent: the connection ends.
      const std::vector<bytes> sent = h.injected;
      for (const bytes &f : sent) h.play(f);
      EXPECT_EQ(h.of_type('N').size(), 1u);
      if (GetParam() == after_reset::resets_seen_then_payload) {
        h.now_us += 100000;
        conv.server_sends("more");
        fails = true;
      }
      break;
    }
    case after_reset::flushed:
      engine_flush(h.now_us);
      EXPECT_EQ(h.stats().blocks_held, 1u);
      break;
  }
  EXPECT_EQ(h.stats().blocks_failed, fails ? 1u : 0u);
  if (!fails) {
    h.wait_ms(1500);
    EXPECT_EQ(h.stats().blocks_held, GetParam() == after_reset::flushed ? 1u : 0u);
  }
  h.wait_ms(1000);
  engine_flush(h.now_us);
  EXPECT_EQ(h.stats().blocks_held, fails ? 0u : 1u);
  EXPECT_EQ(h.stats().blocks_failed, fails ? 1u : 0u);
  EXPECT_EQ(h.of_type('N').size(), 1u);
  EXPECT_EQ(h.injected.size(), 8u);
}

INSTANTIATE_TEST_SUITE_P(Engine, HeldCheck,
                         testing::Values(after_reset::quiet, after_reset::payload_in_grace,
                                         after_reset::payload_later,
                                         after_reset::client_payload_later,
                                         after_reset::resets_seen_then_quiet,
                                         after_reset::resets_seen_then_payload,
                                         after_reset::flushed));

TEST(EngineEnforce, RefusedInjectionsAreCountedAndNotChecked) {
  harness h(enforcing());
  h.inject_result = 0;
  h.address(DEV_SITE_BLOCK, "203.0.113.5", 2);
  conversation conv(h, workstation(), server(80));
  conv.handshake();
  conv.client_sends(REQ);
  conv.client_sends(REQ);
  EXPECT_EQ(h.stats().inject_failed, 8u);
  EXPECT_EQ(h.stats().blocks_sent, 0u);
  h.wait_ms(5000);
  EXPECT_EQ(h.stats().blocks_held + h.stats().blocks_failed, 0u);
}

TEST(EngineEnforce, FourTupleUsedAgainAfterAResetStartsAFreshConnection) {
  harness h(enforcing());
  h.address(DEV_SITE_BLOCK, "203.0.113.5", 2);
  conversation conv(h, workstation(), server(80));
  conv.handshake();
  conv.client_sends(REQ);
  for (const bytes &f : std::vector<bytes>(h.injected)) h.play(f);
  h.address(DEV_SITE_OPEN, "203.0.113.5", 0);
  conversation again(h, workstation(), server(80));
  again.client_seq = 777000;
  again.play_all({REQ});
  EXPECT_EQ(h.types(), "WNWN");
  EXPECT_EQ(h.records[2].status, KAPTR_PASSED);
  EXPECT_EQ(h.stats().blocks_held, 1u);
  EXPECT_EQ(h.injected.size(), 8u);
}

}  // namespace
