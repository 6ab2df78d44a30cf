// The connection table under a flood: SYNs that never become connections
// give way to the workstations' real ones, one host cannot hold more than
// its share, and a table full of live connections makes room only from
// idle ones.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/engine.h"
#include "flows/connections.h"
#include "frames_fixture.h"

using namespace kaptr_test;

namespace {

const uint8_t ADAPTER[4] = {198, 51, 100, 1};
const std::string REQUEST = "GET /page HTTP/1.1\r\nHost: www.example.com\r\n\r\n";

// The engine's real table sizes, as the driver runs.
engine_options full_size() {
  engine_options o;
  o.limits.blocked_addresses = 16;
  return o;
}

endpoint outside(uint8_t host, uint16_t port) {
  endpoint e = server(port, host);  // 203.0.113.host
  return e;
}

// SYNs toward the workstation from outside hosts, 10 us apart: far faster
// than half-open entries expire, so the table fills.
void syn_flood(harness &h, int count, int hosts) {
  const endpoint target = workstation(80);
  for (int i = 0; i < count; ++i) {
    const endpoint from = outside(static_cast<uint8_t>(1 + i % hosts),
                                  static_cast<uint16_t>(1024 + i / hosts));
    const bytes f = tcp_frame(from, target, 7000u + static_cast<uint32_t>(i), 0, TCP_SYN);
    h.now_us += 10;
    engine_frame(h.now_us, LINK_ETHERNET, f.data(), f.size(), f.size());
  }
}

void request_from(harness &h, uint16_t port) {
  conversation conv(h, workstation(port), server(80, 9));
  conv.handshake();
  conv.client_sends(REQUEST);
}

TEST(EngineFlood, WorkstationsAreRecordedThroughAFloodOfSyns) {
  harness h(full_size());
  engine_local_address(ADAPTER);
  syn_flood(h, 70000, 250);
  EXPECT_GT(h.stats().evicted_half_open, 0u);
  EXPECT_EQ(h.records.size(), 0u);  // the SYNs leave no charge records
  for (int64_t at_s : {60, 260, 660}) {
    // Time passes in ticks of a second, as the driver's clock does.
    while (h.now_us < 1700000000LL * 1000000 + at_s * 1000000) h.wait_ms(1000);
    request_from(h, static_cast<uint16_t>(41000 + at_s));
  }
  EXPECT_EQ(h.of_type('W').size(), 3u);
  EXPECT_EQ(h.stats().refused_full, 0u);
}

TEST(EngineFlood, OneOutsideHostIsHeldToItsShare) {
  harness h(full_size());
  engine_local_address(ADAPTER);
  syn_flood(h, 70000, 1);
  // Once half the table is taken, the one host gets no more.
  EXPECT_LE(connections_in_use(), connections_capacity() / 2 + 1);
  EXPECT_GT(h.stats().refused_source, 0u);
  // Its entries are still young, yet the workstation gets in.
  request_from(h, 41000);
  EXPECT_EQ(h.of_type('W').size(), 1u);
}

struct share_case {
  const char *name;
  bool outside;  // the flooding host is outside the adapter's network
  size_t share;  // what it may hold once the table is half full
};

class Shares : public testing::TestWithParam<share_case> {};

TEST_P(Shares, ASourceStopsAtItsShareOnceTheTableIsHalfFull) {
  engine_options o = harness::default_options();  // 64 entries
  o.limits.source_share = 40;
  o.limits.outside_share = 34;
  harness h(o);
  engine_local_address(ADAPTER);
  // Another host takes half the table first.
  for (uint16_t p = 0; p < 32; ++p) {
    const bytes f = tcp_frame(outside(200, static_cast<uint16_t>(2000 + p)), workstation(80, 8), 1,
                              0, TCP_SYN);
    h.play(f);
  }
  endpoint flooder = GetParam().outside ? outside(50, 0) : workstation(0, 50);
  for (uint16_t p = 0; p < 60; ++p) {
    flooder.port = static_cast<uint16_t>(3000 + p);
    h.play(tcp_frame(flooder, workstation(80, 9), 1, 0, TCP_SYN));
  }
  EXPECT_EQ(connection_source_count(ip_from_v4(flooder.ip)), GetParam().share);
}

INSTANTIATE_TEST_SUITE_P(
    Engine, Shares,
    // The flooder starts with the table half full and grows to its share,
    // the other host's older half-open entries giving way once it is full.
    testing::Values(share_case{"in_the_network", false, 40}, share_case{"outside", true, 34}),
    [](const testing::TestParamInfo<share_case> &info) { return std::string(info.param.name); });

TEST(EngineFlood, AFullTableMakesRoomOnlyFromIdleConnections) {
  engine_options o = harness::default_options();
  o.limits.connections = 2;
  harness h(o);
  conversation a(h, workstation(41000), server(80)), b(h, workstation(41001), server(80));
  a.handshake();
  a.client_sends(REQUEST);
  b.handshake();
  b.client_sends(REQUEST);
  // Both live: a third is refused.
  request_from(h, 41002);
  EXPECT_EQ(h.stats().refused_full, 2u);  // its SYN and its data
  EXPECT_EQ(h.of_type('W').size(), 2u);
  // a falls idle for 30 s: it ends (its 'N') and the next one gets its entry.
  h.wait_ms(20000);
  b.client_sends(REQUEST);
  h.wait_ms(11000);
  request_from(h, 41003);
  EXPECT_EQ(h.stats().evicted_idle, 1u);
  EXPECT_EQ(h.types(), "WWWNW");
}

TEST(EngineFlood, HalfOpenConnectionsExpireWithoutARecord) {
  harness h;
  syn_flood(h, 10, 10);
  h.wait_ms(11000);
  EXPECT_EQ(connections_in_use(), 0u);
  EXPECT_EQ(h.types(), "");
}

}  // namespace
