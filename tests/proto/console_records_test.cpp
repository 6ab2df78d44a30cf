// The console pipe's binary messages: the real-time record both ways, and
// the login and rule-reload commands.
#include "proto/console_records.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

namespace {

rt_access_record sample() {
  rt_access_record r{};
  r.passed = false;
  const uint8_t ws[4] = {198, 51, 100, 7}, site[4] = {203, 0, 113, 5};
  const uint8_t mac[6] = {0x00, 0xa0, 0xc9, 0x11, 0x22, 0x33};
  r.client_address = ip_from_v4(ws);
  std::memcpy(r.client_mac, mac, 6);
  r.site_address = ip_from_v4(site);
  r.site_blocked = true;
  r.client_name = "ws7";
  r.site_name = "www.example";
  r.text = "HTTP:/x";
  return r;
}

TEST(RtAccess, EncodesEveryOffsetAndDecodesBack) {
  uint8_t out[CONSOLE_OUT_SIZE];
  std::memset(out, 0xee, sizeof out);
  const size_t len = encode_rt_access(out, sizeof out, sample());
  const std::string text = "ws7\nwww.example\nHTTP:/x";
  ASSERT_EQ(len, RT_FIXED_SIZE + text.size());
  EXPECT_EQ(out[0], '2');
  EXPECT_EQ(out[1], 'B');
  EXPECT_EQ(out[2], 198);
  EXPECT_EQ(out[11], 0x33);
  EXPECT_EQ(out[12], 66);
  EXPECT_EQ(out[13] | out[14] | out[15], 0);
  EXPECT_EQ(out[16], 203);
  EXPECT_EQ(out[26] | out[27], 0);
  EXPECT_EQ(out[28], 66);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(out) + 32), text);
  for (size_t i = 32 + text.size(); i < len; ++i) EXPECT_EQ(out[i], 0) << i;

  // Exactly len bytes, so that the sanitizer build sees a read past them.
  std::unique_ptr<uint8_t[]> exact(new uint8_t[len]);
  std::memcpy(exact.get(), out, len);
  rt_access_view v;
  ASSERT_EQ(decode_rt_access(exact.get(), len, &v), 1);
  EXPECT_FALSE(v.passed);
  EXPECT_TRUE(v.site_blocked);
  EXPECT_STREQ(v.client_name, "ws7");
  EXPECT_STREQ(v.site_name, "www.example");
  EXPECT_STREQ(v.text, "HTTP:/x");
  for (size_t cut = 0; cut < RT_TEXT_OFFSET + 4; ++cut)
    EXPECT_EQ(decode_rt_access(exact.get(), cut, &v), 0) << cut;
}

std::string hex(const uint8_t *b, size_t n) {
  std::string s;
  char two[4];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(two, sizeof two, i ? " %02x" : "%02x", b[i]);
    s += two;
  }
  return s;
}

ip_address a6(const char *text) {
  ip_address a{};
  EXPECT_EQ(parse_ip_address(text, &a), 1) << text;
  return a;
}

// The IPv4 form byte for byte, as every console has read it.
TEST(RtAccess, TheIPv4FormIsUnchanged) {
  uint8_t out[CONSOLE_OUT_SIZE];
  rt_access_record r = sample();
  r.client_name = "w";
  r.site_name = "s";
  r.text = "t";
  const size_t len = encode_rt_access(out, sizeof out, r);
  EXPECT_EQ(hex(out, len),
            "32 42 c6 33 64 07 00 a0 c9 11 22 33 42 00 00 00 cb 00 71 05 00 00 00 00 00 00 00 00 "
            "42 00 00 00 77 0a 73 0a 74 00 00 00 00");
}

// The IPv6 form: when either address is IPv6, both whole, the verdict in
// lower case; read back into the same fields.
TEST(RtAccess, TheIPv6FormRoundTrips) {
  struct form_case {
    const char *client, *site;
    bool passed;
    const char *head;  // the first 56 bytes
  };
  const form_case cases[] = {
      {"2001:db8:1::7", "2001:db8:ff::5", true,
       "32 6f 20 01 0d b8 00 01 00 00 00 00 00 00 00 00 00 07 00 a0 c9 11 22 33 42 00 00 00 "
       "20 01 0d b8 00 ff 00 00 00 00 00 00 00 00 00 05 00 00 00 00 00 00 00 00 42 00 00 00"},
      // An IPv4 workstation reaching an IPv6 site: the IPv4 one mapped.
      {"198.51.100.7", "2001:db8:ff::5", false,
       "32 62 00 00 00 00 00 00 00 00 00 00 ff ff c6 33 64 07 00 a0 c9 11 22 33 42 00 00 00 "
       "20 01 0d b8 00 ff 00 00 00 00 00 00 00 00 00 05 00 00 00 00 00 00 00 00 42 00 00 00"},
  };
  for (const form_case &c : cases) {
    SCOPED_TRACE(c.client);
    rt_access_record r = sample();
    r.passed = c.passed;
    r.client_address = a6(c.client);
    r.site_address = a6(c.site);
    uint8_t out[CONSOLE_OUT_SIZE];
    const size_t len = encode_rt_access(out, sizeof out, r);
    const std::string text = "ws7\nwww.example\nHTTP:/x";
    ASSERT_EQ(len, RT6_FIXED_SIZE + text.size());
    EXPECT_EQ(hex(out, RT6_TEXT_OFFSET), c.head);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(out) + RT6_TEXT_OFFSET), text);

    std::unique_ptr<uint8_t[]> exact(new uint8_t[len]);
    std::memcpy(exact.get(), out, len);
    rt_access_view v;
    ASSERT_EQ(decode_rt_access(exact.get(), len, &v), 1);
    EXPECT_TRUE(v.ipv6_form);
    EXPECT_EQ(v.passed, c.passed);
    EXPECT_EQ(v.client_address, r.client_address);
    EXPECT_EQ(v.site_address, r.site_address);
    EXPECT_EQ(std::memcmp(v.client_mac, r.client_mac, 6), 0);
    EXPECT_TRUE(v.site_blocked);
    EXPECT_STREQ(v.client_name, "ws7");
    EXPECT_STREQ(v.site_name, "www.example");
    EXPECT_STREQ(v.text, "HTTP:/x");
    for (size_t cut = 0; cut < RT6_TEXT_OFFSET + 4; ++cut)
      EXPECT_EQ(decode_rt_access(exact.get(), cut, &v), 0) << cut;
  }
}

TEST(RtAccess, TheIPv4FormReadsBackMapped) {
  uint8_t out[CONSOLE_OUT_SIZE];
  const size_t len = encode_rt_access(out, sizeof out, sample());
  rt_access_view v;
  ASSERT_EQ(decode_rt_access(out, len, &v), 1);
  EXPECT_FALSE(v.ipv6_form);
  EXPECT_EQ(v.client_address, a6("198.51.100.7"));
  EXPECT_EQ(v.site_address, a6("203.0.113.5"));
  out[1] = 'x';  // neither form's verdict
  EXPECT_EQ(decode_rt_access(out, len, &v), 0);
}

TEST(RtAccess, ARecordThatWouldNotFitIsNotBuilt) {
  rt_access_record r = sample();
  const std::string long_text(CONSOLE_OUT_SIZE, 'x');
  r.text = long_text.c_str();
  uint8_t out[CONSOLE_OUT_SIZE];
  EXPECT_EQ(encode_rt_access(out, sizeof out, r), 0u);
}

TEST(Commands, LoginAndRuleReloadRoundTrip) {
  uint8_t out[QUEUE_MESSAGE_SIZE];
  const uint8_t address[4] = {198, 51, 100, 9};
  const size_t n = encode_user_login(out, sizeof out, address, "alice");
  ASSERT_EQ(n, 11u);
  uint8_t back[4];
  const char *name = nullptr;
  size_t length = 0;
  ASSERT_EQ(decode_user_login(out, n, back, &name, &length), 1);
  EXPECT_EQ(std::memcmp(back, address, 4), 0);
  EXPECT_EQ(std::string(name, length), "alice");
  EXPECT_EQ(decode_user_login(out, 4, back, &name, &length), 0);

  ASSERT_EQ(encode_reload_rule(out, sizeof out, 7, -2), 12u);
  int32_t rule = 0, event = 0;
  ASSERT_EQ(decode_reload_rule(out, 12, &rule, &event), 1);
  EXPECT_EQ(rule, 7);
  EXPECT_EQ(event, -2);
  EXPECT_EQ(decode_reload_rule(out, 11, &rule, &event), 0);
  EXPECT_EQ(encode_user_login(out, 8, address, "toolong"), 0u);
}

}  // namespace
