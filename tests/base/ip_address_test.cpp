// The one address kind: its texts (dotted for IPv4, RFC 5952 for IPv6) and
// the strict reading of both.
#include "base/ip_address.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "base/address_text.h"

namespace {

std::string text_of(const ip_address &a) {
  char t[IP_ADDRESS_TEXT_SIZE];
  format_ip_address(t, a);
  return t;
}

ip_address parsed(const char *text) {
  ip_address a{};
  EXPECT_EQ(parse_ip_address(text, &a), 1) << text;
  return a;
}

TEST(ip_address, ipv4_is_kept_mapped_and_written_as_format_ip_writes_it) {
  const uint8_t cases[][4] = {{198, 51, 100, 7}, {0, 0, 0, 0}, {255, 255, 255, 255}, {10, 0, 5, 1}};
  for (const auto &v4 : cases) {
    const ip_address a = ip_from_v4(v4);
    EXPECT_TRUE(ip_is_v4(a));
    EXPECT_EQ(std::memcmp(ip_v4(a), v4, 4), 0);
    char dotted[IP_TEXT_SIZE];
    format_ip(dotted, v4);
    EXPECT_EQ(text_of(a), dotted);
    EXPECT_EQ(parsed(dotted), a);
  }
  // The mapped text reads as the same address.
  EXPECT_EQ(parsed("::ffff:198.51.100.7"), parsed("198.51.100.7"));
  EXPECT_EQ(parsed("::FFFF:c633:6407"), parsed("198.51.100.7"));
}

// RFC 5952: section 4 for the rules, each case one of them.
TEST(ip_address, ipv6_texts_are_rfc5952) {
  struct c {
    const char *in, *out;
  };
  const c cases[] = {
      {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},   // leading zeros, ::
      {"2001:DB8::ABCD", "2001:db8::abcd"},                         // lower case
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},             // one zero group stays
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},               // first of equal runs
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},                      // the longest run
      {"::", "::"},
      {"::1", "::1"},
      {"fe80::", "fe80::"},
      {"fd00:77::0:0:10", "fd00:77::10"},
      {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"},
      {"0:0:0:0:0:0:0:8", "::8"},
      {"1:0:0:0:0:0:0:0", "1::"},
      {"::ffff:0:1.2.3.4", "::ffff:0:102:304"},  // not mapped: plain hex
      {"64:ff9b::198.51.100.7", "64:ff9b::c633:6407"},
  };
  for (const c &k : cases) EXPECT_EQ(text_of(parsed(k.in)), k.out) << k.in;
}

TEST(ip_address, every_written_text_reads_back_to_its_address) {
  uint32_t s = 12345;
  for (int round = 0; round < 2000; ++round) {
    ip_address a{};
    for (uint8_t &b : a.bytes) {
      s = s * 1103515245u + 12345u;
      // Mostly zero groups, so that runs of every length come up.
      b = (s >> 16) % 3 == 0 ? static_cast<uint8_t>(s >> 24) : 0;
    }
    ip_address back{};
    ASSERT_EQ(parse_ip_address(text_of(a).c_str(), &back), 1) << text_of(a);
    EXPECT_EQ(back, a) << text_of(a);
  }
}

TEST(ip_address, refuses_what_is_not_one_address_and_leaves_it) {
  const char *bad[] = {"",          ":",           ":::",        "1:2:3:4:5:6:7",  "1:2:3:4:5:6:7:8:9",
                       "1::2::3",   "12345::",     "g::",        "::1 ",           " ::1",
                       "fe80::1%eth0", "2001:db8::/32", "1:2:3:4:5:6:7::8:9", ":1::",  "1::2:",
                       "::1.2.3",   "::1.2.3.4:5", "1.2.3.4::",  "1:2:3:4:5:6:7:1.2.3.4",
                       "203.0.113", "host.example", "00a0c9123456"};
  for (const char *text : bad) {
    ip_address a;
    std::memset(a.bytes, 9, 16);
    EXPECT_EQ(parse_ip_address(text, &a), 0) << "[" << text << "]";
    EXPECT_EQ(a.bytes[0], 9) << text;
  }
  ip_address a;
  EXPECT_EQ(parse_ip_address(nullptr, &a), 0);
  // The length bounds the reading: what follows is not looked at.
  EXPECT_EQ(parse_ip_address_n("2001:db8::1garbage", 11, &a), 1);
  EXPECT_EQ(text_of(a), "2001:db8::1");
}

}  // namespace

// The store's text of any form: the row an operator's text names.
TEST(ip_address, store_text_is_the_written_form_of_any_text) {
  const std::pair<const char *, const char *> cases[] = {
      {"010.000.000.001", "10.0.0.1"},
      {"203.0.113.5", "203.0.113.5"},
      {"::ffff:203.0.113.5", "203.0.113.5"},
      {"::FFFF:CB00:7105", "203.0.113.5"},
      {"2001:DB8:0:0:0:0:0:5", "2001:db8::5"},
      {"2001:db8:0000::0005", "2001:db8::5"},
      {"2001:db8::0.0.0.5", "2001:db8::5"},
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},
      {"0:0:0:0:0:0:0:0", "::"},
  };
  for (const auto &[text, stored] : cases) {
    char out[IP_ADDRESS_TEXT_SIZE];
    ASSERT_EQ(store_ip_address_text(text, std::strlen(text), out), 1) << text;
    EXPECT_STREQ(out, stored) << text;
  }
  char out[IP_ADDRESS_TEXT_SIZE] = "untouched";
  for (const char *bad : {"", "2001:db8::5%eth0", "2001:db8::/32", "[::1]", "1.2.3.4.5"})
    EXPECT_EQ(store_ip_address_text(bad, std::strlen(bad), out), 0) << bad;
  EXPECT_STREQ(out, "untouched");
  // Only the given length is read: the text need not end there.
  ASSERT_EQ(store_ip_address_text("2001:db8::5junk", 11, out), 1);
  EXPECT_STREQ(out, "2001:db8::5");
}

TEST(ip_address, the_usual_slips_are_named) {
  const std::pair<const char *, const char *> cases[] = {
      {"fe80::1%eth0", "a zone"},
      {"2001:db8::/32", "a prefix length"},
      {"[2001:db8::5]", "brackets"},
      {"[2001:db8::5]:80", "brackets"},
      {"2001:db8:::5", nullptr},
      {"203.0.113", nullptr},
      {"", nullptr},
  };
  for (const auto &[text, words] : cases) {
    const char *slip = ip_address_text_slip(text, std::strlen(text));
    if (!words) {
      EXPECT_EQ(slip, nullptr) << text;
      continue;
    }
    ASSERT_NE(slip, nullptr) << text;
    EXPECT_NE(std::string(slip).find(words), std::string::npos) << text << ": " << slip;
  }
  // The length bounds what is read: the zone lies past it.
  EXPECT_EQ(ip_address_text_slip("fe80::1%eth0", 7), nullptr);
}
