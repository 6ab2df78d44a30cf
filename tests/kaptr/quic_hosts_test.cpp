// QUIC and host names: the server name of a client's Initial is the
// access's host name, and a blocked name gets the answers a blocked site
// gets while another name on the same address passes.
#include <gtest/gtest.h>

#include "apps/quic.h"
#include "frames_fixture.h"
#include "quic_fixture.h"

namespace {

using namespace kaptr_test;
using namespace quic_test;

bytes initial_for(const char *name, const char *dcid) {
  const bytes m = hello_message(name);
  return client_initial(QUIC_V1, cid(dcid), cid("\xc1\xc2\xc3\xc4\xc5"), 0,
                        crypto_frame(0, m.data(), m.size()));
}

TEST(QuicHosts, BlockedNameIsAnsweredOtherNameOnTheAddressPasses) {
  engine_options o = harness::default_options();
  o.enforce = true;
  o.host_records = true;
  harness h(o);
  uint8_t raw[DEVICE_HOST_BLOCK_MAX];
  const size_t len = encode_device_host_block(raw, DEV_HOST_BLOCK, "Media.Example.Net", 2);
  device_host_block b;
  ASSERT_EQ(decode_device_host_block(raw, len, &b), 1);
  engine_host_block(&b);

  const endpoint s = server(443, 9);
  h.play(udp_frame(workstation(52000), s,
                   initial_for("media.example.net", "\xa1\xa2\xa3\xa4\xa5\xa6\xa7\xa8")));
  ASSERT_EQ(h.raw.size(), 2u);
  device_host host;
  ASSERT_EQ(decode_device_host(h.raw[0].data(), h.raw[0].size(), &host), 1);
  EXPECT_STREQ(host.name, "media.example.net");
  EXPECT_EQ(host.source, DEV_HOST_CARRIED);
  EXPECT_EQ(text_of(h.records[1]), "media.example.net");
  EXPECT_EQ(h.records[1].status, KAPTR_BLOCKED_SITE);
  EXPECT_EQ(h.injected.size(), 2u);  // the ICMP unreachable and the close

  h.play(udp_frame(workstation(52001), s,
                   initial_for("www.example.net", "\xb1\xb2\xb3\xb4\xb5\xb6\xb7\xb8")));
  ASSERT_EQ(h.raw.size(), 4u);
  ASSERT_EQ(decode_device_host(h.raw[2].data(), h.raw[2].size(), &host), 1);
  EXPECT_STREQ(host.name, "www.example.net");
  EXPECT_EQ(h.records[3].status, KAPTR_PASSED);
  EXPECT_EQ(h.injected.size(), 2u);
}

}  // namespace
