// Strict dotted-quad parsing of addresses read from rows and the console.
#include <gtest/gtest.h>

#include <cstring>

#include "base/address_text.h"

namespace {

TEST(ip_text, accepts_exactly_four_decimal_octets) {
  struct good {
    const char *text;
    uint8_t address[4];
  };
  const good cases[] = {
      {"203.0.113.7", {203, 0, 113, 7}},  {"0.0.0.0", {0, 0, 0, 0}},
      {"255.255.255.255", {255, 255, 255, 255}}, {"010.000.005.001", {10, 0, 5, 1}},
  };
  for (const good &c : cases) {
    uint8_t a[4] = {1, 2, 3, 4};
    EXPECT_EQ(parse_ip_text(c.text, a), 1) << c.text;
    EXPECT_EQ(std::memcmp(a, c.address, 4), 0) << c.text;
  }
}

TEST(ip_text, refuses_anything_else_and_leaves_the_address) {
  const char *bad[] = {"",           "203.0.113",    "203.0.113.7.1", "203.0.113.256",
                       "203.0.113.",  ".203.0.113.7", "203..113.7",    "203.0.113.0007",
                       " 203.0.113.7", "203.0.113.7 ", "203.0.113.7\n", "0x1.0.0.1",
                       "-1.0.0.1",    "+1.0.0.1",     "host.example",  "00a0c9123456"};
  for (const char *text : bad) {
    uint8_t a[4] = {9, 9, 9, 9};
    EXPECT_EQ(parse_ip_text(text, a), 0) << "[" << text << "]";
    EXPECT_EQ(a[0], 9) << text;
  }
  uint8_t a[4];
  EXPECT_EQ(parse_ip_text(nullptr, a), 0);
}

TEST(ip_text, reads_no_further_than_its_length) {
  const char text[] = {'1', '0', '.', '0', '.', '0', '.', '1', '2'};  // no terminator
  uint8_t a[4] = {};
  EXPECT_EQ(parse_ip_text_n(text, 8, a), 1);
  EXPECT_EQ(a[3], 1);
  EXPECT_EQ(parse_ip_text_n(text, 9, a), 1);
  EXPECT_EQ(a[3], 12);
  EXPECT_EQ(parse_ip_text_n(text, 7, a), 0);  // "10.0.0." ends in a dot
}

}  // namespace
