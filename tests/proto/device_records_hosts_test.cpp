// The host record and the host block record: their bytes, and what their
// decoders refuse.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "proto/device_records.h"

namespace {

using bytes = std::vector<uint8_t>;

std::string hex(const uint8_t *p, size_t n) {
  static const char d[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    if (i) s += ' ';
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}

TEST(HostRecord, BytesAsDocumented) {
  uint8_t out[DEVICE_EVENT_SIZE];
  const size_t len = encode_device_host(out, DEV_HOST_CARRIED, "www.example.org");
  ASSERT_EQ(len, 20u);
  EXPECT_EQ(hex(out, len), "48 00 01 00 77 77 77 2e 65 78 61 6d 70 6c 65 2e 6f 72 67 00");
  device_host h;
  ASSERT_EQ(decode_device_host(out, len, &h), 1);
  EXPECT_EQ(h.source, DEV_HOST_CARRIED);
  EXPECT_STREQ(h.name, "www.example.org");
}

// A reader takes a packet of 10 bytes or fewer for no record: a short
// name is followed by zeros up to MIN_RECORD_SIZE.
TEST(HostRecord, ShortNameIsPaddedToARecord) {
  uint8_t out[DEVICE_EVENT_SIZE];
  const size_t len = encode_device_host(out, DEV_HOST_FROM_DNS, "a.b");
  ASSERT_EQ(len, MIN_RECORD_SIZE);
  EXPECT_EQ(hex(out, len), "48 00 02 00 61 2e 62 00 00 00 00");
  device_host h;
  ASSERT_EQ(decode_device_host(out, len, &h), 1);
  EXPECT_STREQ(h.name, "a.b");
}

TEST(HostRecord, LongestNameFillsTheRecord) {
  uint8_t out[DEVICE_EVENT_SIZE];
  const std::string longest(DEV_HOST_NAME_MAX, 'a');
  EXPECT_EQ(encode_device_host(out, DEV_HOST_CARRIED, longest), DEVICE_EVENT_SIZE);
  device_host h;
  ASSERT_EQ(decode_device_host(out, DEVICE_EVENT_SIZE, &h), 1);
  EXPECT_EQ(std::string(h.name), longest);
  EXPECT_EQ(encode_device_host(out, DEV_HOST_CARRIED, longest + "a"), 0u);
  EXPECT_EQ(encode_device_host(out, DEV_HOST_CARRIED, ""), 0u);
  EXPECT_EQ(encode_device_host(out, DEV_HOST_CARRIED, std::string("a\0b", 3)), 0u);
}

TEST(HostRecord, DecoderRefusesWhatIsNoHostRecord) {
  struct bad_case {
    const char *why;
    bytes record;
  };
  bytes no_end = {0x48, 0, 1, 0};
  no_end.insert(no_end.end(), 204, 'a');  // 208 bytes and no terminator in them
  no_end.push_back(0);                    // the 209th: past what is read
  const bad_case cases[] = {
      {"empty", {}},
      {"header cut", {0x48, 0, 1}},
      {"no name", {0x48, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"no terminator", {0x48, 0, 1, 0, 'a', '.', 'b'}},
      {"another type", {'W', 0, 1, 0, 'a', '.', 'b', 0, 0, 0, 0}},
      {"IPv6 form of H", {0x48, 6, 1, 0, 'a', '.', 'b', 0, 0, 0, 0}},
      {"terminator past 208 bytes", no_end},
  };
  for (const bad_case &c : cases) {
    SCOPED_TRACE(c.why);
    device_host h;
    EXPECT_EQ(decode_device_host(c.record.data(), c.record.size(), &h), 0);
  }
}

TEST(HostBlockRecord, BytesAndRoundTrip) {
  uint8_t out[DEVICE_HOST_BLOCK_MAX];
  const size_t len = encode_device_host_block(out, DEV_HOST_BLOCK, "*.example.org", 2);
  ASSERT_EQ(len, 18u);
  EXPECT_EQ(hex(out, len), "0c 00 02 00 2a 2e 65 78 61 6d 70 6c 65 2e 6f 72 67 00");
  EXPECT_TRUE(device_is_host_block(out, len));
  device_host_block b;
  ASSERT_EQ(decode_device_host_block(out, len, &b), 1);
  EXPECT_EQ(b.code, DEV_HOST_BLOCK);
  EXPECT_EQ(b.value, 2);
  EXPECT_STREQ(b.pattern, "*.example.org");

  ASSERT_EQ(encode_device_host_block(out, DEV_HOST_OPEN, "a", 0), 6u);
  EXPECT_EQ(hex(out, 6), "0d 00 00 00 61 00");
  ASSERT_EQ(decode_device_host_block(out, 6, &b), 1);
  EXPECT_EQ(b.code, DEV_HOST_OPEN);
}

TEST(HostBlockRecord, LengthLimits) {
  uint8_t out[DEVICE_HOST_BLOCK_MAX];
  const std::string longest(DEV_HOST_PATTERN_MAX, 'a');
  ASSERT_EQ(encode_device_host_block(out, DEV_HOST_BLOCK, longest, 2), DEVICE_HOST_BLOCK_MAX);
  device_host_block b;
  EXPECT_EQ(decode_device_host_block(out, DEVICE_HOST_BLOCK_MAX, &b), 1);
  EXPECT_EQ(encode_device_host_block(out, DEV_HOST_BLOCK, longest + "a", 2), 0u);
  EXPECT_EQ(encode_device_host_block(out, DEV_HOST_BLOCK, "", 2), 0u);
}

// Its code tells it from the fixed-size records, whose codes it shares
// no value with, whatever its length.
TEST(HostBlockRecord, ToldApartByCodeAndCheckedWhole) {
  struct bad_case {
    const char *why;
    bytes record;
  };
  bytes too_long = {12, 0, 2, 0};
  too_long.insert(too_long.end(), 252, 'a');
  too_long.push_back(0);  // 257 bytes
  const bad_case cases[] = {
      {"code only", {12, 0}},
      {"no pattern", {12, 0, 2, 0, 0}},
      {"no terminator", {12, 0, 2, 0, 'a', 'b'}},
      {"bytes after the terminator", {12, 0, 2, 0, 'a', 0, 0}},
      {"longer than 256 bytes", too_long},
  };
  for (const bad_case &c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_TRUE(device_is_host_block(c.record.data(), c.record.size()));
    device_host_block b;
    EXPECT_EQ(decode_device_host_block(c.record.data(), c.record.size(), &b), 0);
  }
  uint8_t command[DEVICE_COMMAND_SIZE], address[DEVICE_ADDRESS_SIZE], control[DEVICE_CONTROL_SIZE];
  encode_device_init(command, DEV_FORM_HOSTS);
  encode_device_address(address, DEV_SITE_BLOCK, "10.1.2.3", 2);
  encode_device_control(control, DEV_IOCTL_SET_FILTER, FILTER_PROMISCUOUS);
  EXPECT_FALSE(device_is_host_block(command, sizeof command));
  EXPECT_FALSE(device_is_host_block(address, sizeof address));
  EXPECT_FALSE(device_is_host_block(control, sizeof control));
  EXPECT_EQ(hex(command, sizeof command), "0b 00 02 00 00 00");
}

}  // namespace
