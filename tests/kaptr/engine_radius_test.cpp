// RADIUS logins: an Access-Request matched with its Access-Accept by NAS
// address, port and identifier, keyed by the Framed-IP-Address; rejects,
// timeouts, a full table of pending requests, and accounting stops.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "frames_fixture.h"

using namespace kaptr_test;

namespace {

const endpoint NAS = {{0x00, 0x0c, 0x29, 0x01, 0x02, 0x03}, {198, 51, 100, 2}, 50000};
const uint8_t LOGIN_IP[4] = {198, 51, 100, 77};
const uint8_t OTHER_IP[4] = {198, 51, 100, 78};

constexpr uint8_t REQUEST = 1, ACCEPT = 2, REJECT = 3, ACCOUNTING = 4;

struct radius_harness : harness {
  using harness::harness;
  endpoint srv = server(1812, 10);
  void request(uint8_t id, const std::vector<radius_attribute> &attrs, const endpoint &nas = NAS) {
    play(udp_frame(nas, srv, radius(REQUEST, id, attrs)));
  }
  void answer(uint8_t code, uint8_t id, const std::vector<radius_attribute> &attrs,
              const endpoint &nas = NAS) {
    play(udp_frame(srv, nas, radius(code, id, attrs)));
  }
};

void expect_login(const device_event &ev, char type, const uint8_t ip[4], const endpoint &srv) {
  EXPECT_EQ(ev.type, static_cast<uint8_t>(type));
  EXPECT_EQ(ev.status, KAPTR_PASSED);
  EXPECT_EQ(0, std::memcmp(ev.client_address, ip, 4));
  EXPECT_EQ(0, std::memcmp(ev.site_address, srv.ip, 4));
  EXPECT_EQ(ev.port, srv.port);
}

class RadiusPorts : public testing::TestWithParam<uint16_t> {};

TEST_P(RadiusPorts, RequestWaitsForTheAcceptThatGivesItsAddress) {
  radius_harness h;
  h.srv = server(GetParam(), 10);
  h.request(7, {user_name("alice")});
  EXPECT_EQ(h.types(), "");
  h.answer(ACCEPT, 7, {framed_ip(LOGIN_IP)});
  ASSERT_EQ(h.types(), "Rr");
  expect_login(h.records[0], 'R', LOGIN_IP, h.srv);
  EXPECT_EQ(text_of(h.records[0]), "alice");
  expect_login(h.records[1], 'r', LOGIN_IP, h.srv);
  // Answered: a second accept finds nothing pending.
  h.answer(ACCEPT, 7, {framed_ip(LOGIN_IP)});
  EXPECT_EQ(h.types(), "Rr");
}

INSTANTIATE_TEST_SUITE_P(Engine, RadiusPorts, testing::Values(1812, 1645));

TEST(EngineRadius, RequestWithItsAddressIsReportedAtOnce) {
  radius_harness h;
  h.request(9, {user_name("bob"), framed_ip(LOGIN_IP)});
  h.request(9, {user_name("bob"), framed_ip(LOGIN_IP)});  // retransmitted
  ASSERT_EQ(h.types(), "R");
  expect_login(h.records[0], 'R', LOGIN_IP, h.srv);
  EXPECT_EQ(text_of(h.records[0]), "bob");
  h.answer(ACCEPT, 9, {});
  ASSERT_EQ(h.types(), "Rr");
  expect_login(h.records[1], 'r', LOGIN_IP, h.srv);
}

TEST(EngineRadius, AcceptMustMatchIdentifierAndNas) {
  radius_harness h;
  endpoint other_port = NAS;
  other_port.port = 50001;
  h.request(7, {user_name("alice")});
  h.answer(ACCEPT, 8, {framed_ip(LOGIN_IP)});              // another identifier
  h.answer(ACCEPT, 7, {framed_ip(LOGIN_IP)}, other_port);  // another NAS port
  h.answer(ACCEPT, 7, {});                                 // no address: nothing to key it by
  EXPECT_EQ(h.types(), "");
  h.request(7, {user_name("alice")});
  h.answer(ACCEPT, 7, {framed_ip(OTHER_IP)});
  ASSERT_EQ(h.types(), "Rr");
  EXPECT_EQ(0, std::memcmp(h.records[0].client_address, OTHER_IP, 4));
}

TEST(EngineRadius, RejectOrTimeoutForgetsTheRequest) {
  radius_harness h;
  h.request(1, {user_name("carol")});
  h.answer(REJECT, 1, {});
  h.answer(ACCEPT, 1, {framed_ip(LOGIN_IP)});
  h.request(2, {user_name("dave")});
  h.wait_ms(31000);
  h.answer(ACCEPT, 2, {framed_ip(LOGIN_IP)});
  EXPECT_EQ(h.types(), "");
  h.request(3, {user_name("erin")});
  h.wait_ms(5000);
  h.answer(ACCEPT, 3, {framed_ip(LOGIN_IP)});
  EXPECT_EQ(h.types(), "Rr");
}

TEST(EngineRadius, FullTableOfPendingRequestsGivesUpTheOldest) {
  engine_options o = harness::default_options();
  o.limits.radius_pending = 2;
  radius_harness h(o);
  h.request(1, {user_name("u1")});
  h.request(2, {user_name("u2")});
  h.request(3, {user_name("u3")});  // u1 gives way: a flood cannot keep new logins out
  EXPECT_EQ(h.stats().radius_dropped, 1u);
  h.answer(ACCEPT, 1, {framed_ip(OTHER_IP)});
  h.answer(ACCEPT, 3, {framed_ip(LOGIN_IP)});
  h.answer(ACCEPT, 2, {framed_ip(OTHER_IP)});
  h.request(4, {user_name("u4")});  // the answered ones made room
  h.answer(ACCEPT, 4, {framed_ip(LOGIN_IP)});
  ASSERT_EQ(h.types(), "RrRrRr");
  EXPECT_EQ(text_of(h.records[0]), "u3");
  EXPECT_EQ(text_of(h.records[2]), "u2");
  EXPECT_EQ(text_of(h.records[4]), "u4");
  EXPECT_EQ(h.stats().radius_dropped, 1u);
}

TEST(EngineRadius, AccountingStopLogsTheAddressOut) {
  radius_harness h;
  h.srv = server(1813, 10);
  h.play(udp_frame(NAS, h.srv,
                   radius(ACCOUNTING, 5, {user_name("alice"), framed_ip(LOGIN_IP), acct_status(1)})));
  EXPECT_EQ(h.types(), "");
  h.play(udp_frame(NAS, h.srv, radius(ACCOUNTING, 6, {user_name("alice"), acct_status(2)})));
  EXPECT_EQ(h.types(), "");  // a stop without the address names nobody
  h.play(udp_frame(NAS, h.srv,
                   radius(ACCOUNTING, 7, {user_name("alice"), framed_ip(LOGIN_IP), acct_status(2)})));
  ASSERT_EQ(h.types(), "O");
  expect_login(h.records[0], 'O', LOGIN_IP, h.srv);
}

TEST(EngineRadius, OtherPortsAndBrokenPacketsAreNotRadius) {
  radius_harness h;
  h.srv = server(1900, 10);
  h.request(1, {user_name("x"), framed_ip(LOGIN_IP)});
  h.srv = server(1812, 10);
  bytes broken = radius(REQUEST, 2, {user_name("y"), framed_ip(LOGIN_IP)});
  broken[3] = static_cast<uint8_t>(broken[3] + 4);  // claims more than is there
  h.play(udp_frame(NAS, h.srv, broken));
  EXPECT_EQ(h.types(), "");
}

}  // namespace
