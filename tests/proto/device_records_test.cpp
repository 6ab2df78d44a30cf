// The device records both ends share: decoding the driver's event record,
// encoding the monitor's records, and the driver's reading of them.
#include "proto/device_records.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "capture/events.h"
#include "support/scripted_driver.h"

namespace {

using bytes = std::vector<uint8_t>;

bytes numbered(size_t n) {
  bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i + 1);
  return b;
}

// ---- Decoding.

TEST(DecodeEvent, FieldsOfAFullRecord) {
  bytes rec = make_access_record('W', 21, "198.51.100.7", "203.0.113.5", "00a0c9112233", 8080,
                                 "/index.html");
  device_event ev;
  decode_device_event(rec.data(), rec.size(), &ev);
  EXPECT_EQ(ev.type, 'W');
  EXPECT_EQ(ev.status, 21);
  EXPECT_EQ(hex_bytes(bytes(ev.client_address, ev.client_address + 4)), "c6 33 64 07");
  EXPECT_EQ(hex_bytes(bytes(ev.site_address, ev.site_address + 4)), "cb 00 71 05");
  EXPECT_EQ(hex_bytes(bytes(ev.client_mac, ev.client_mac + 6)), "00 a0 c9 11 22 33");
  EXPECT_EQ(ev.port, 8080);  // little-endian, not network order
  EXPECT_STREQ(reinterpret_cast<const char *>(ev.text), "/index.html");
}

TEST(DecodeEvent, ShortRecordReadsZeroBeyondItsEnd) {
  bytes rec = numbered(11);
  device_event ev;
  std::memset(&ev, 0x5a, sizeof ev);
  decode_device_event(rec.data(), rec.size(), &ev);
  EXPECT_EQ(ev.type, 0x0201);
  EXPECT_EQ(ev.status, 0x0403);
  EXPECT_EQ(hex_bytes(bytes(ev.site_address, ev.site_address + 4)), "09 0a 0b 00");
  EXPECT_EQ(ev.port, 0);
  for (uint8_t b : ev.client_mac) EXPECT_EQ(b, 0);
  for (uint8_t b : ev.text) ASSERT_EQ(b, 0);
}

TEST(DecodeEvent, RecordsOfEveryLengthWithRandomContent) {
  std::mt19937 rng(20240601);
  for (size_t len = 0; len <= DEVICE_EVENT_SIZE; ++len) {
    for (int round = 0; round < 20; ++round) {
      // Exactly len bytes on the heap, so that a read past them is caught
      // by the address sanitizer build.
      std::unique_ptr<uint8_t[]> rec(new uint8_t[len ? len : 1]);
      for (size_t i = 0; i < len; ++i) rec[i] = static_cast<uint8_t>(rng());
      device_event ev;
      decode_device_event(rec.get(), len, &ev);
      if (len >= 2) {
        EXPECT_EQ(ev.type, rec[0] | rec[1] << 8);
      }
      if (len < DEVICE_EVENT_SIZE) {
        for (size_t i = len > EVENT_TEXT_OFFSET ? len - EVENT_TEXT_OFFSET : 0; i < EVENT_TEXT_SIZE; ++i)
          ASSERT_EQ(ev.text[i], 0) << "len " << len << " text byte " << i;
      }
      clean_event_text(ev.text);
      ASSERT_LE(std::strlen(reinterpret_cast<const char *>(ev.text)), EVENT_TEXT_MAX);
      is_image_text(reinterpret_cast<const char *>(ev.text));
    }
  }
}

TEST(DecodeEvent, MoreThan208BytesAreIgnored) {
  bytes rec = numbered(300);
  device_event ev;
  decode_device_event(rec.data(), rec.size(), &ev);
  EXPECT_EQ(ev.text[EVENT_TEXT_SIZE - 1], 208);  // byte 207 holds 208
}

struct address_case {
  const char *text;
  uint32_t value;
  bytes expected;  // bytes 2-9
};

class EncodeAddress : public ::testing::TestWithParam<address_case> {};

TEST_P(EncodeAddress, Bytes) {
  const address_case &c = GetParam();
  uint8_t out[DEVICE_ADDRESS_SIZE];
  std::memset(out, 0xee, sizeof out);
  encode_device_address(out, DEV_CLIENT_RESTRICT, c.text, c.value);
  bytes got(out, out + sizeof out);
  bytes want(c.expected.size() + 2);
  want[0] = 0x08;
  std::copy(c.expected.begin(), c.expected.end(), want.begin() + 2);
  EXPECT_EQ(hex_bytes(got), hex_bytes(want)) << "text \"" << c.text << "\"";
}

INSTANTIATE_TEST_SUITE_P(
    Texts, EncodeAddress,
    ::testing::Values(
        address_case{"10.1.2.3", 2, {0x0a, 0x01, 0x02, 0x03, 0x00, 0x00, 0x02, 0x00}},
        address_case{"00a0c9112233", 0, {0x00, 0xa0, 0xc9, 0x11, 0x22, 0x33, 0x00, 0x00}},
        address_case{"00A0C9112233", 1, {0x00, 0xa0, 0xc9, 0x11, 0x22, 0x33, 0x01, 0x00}},
        // Only the low 16 bits of the value travel.
        address_case{"10.1.2.3", 65538, {0x0a, 0x01, 0x02, 0x03, 0x00, 0x00, 0x02, 0x00}},
        address_case{"203.0.113.9", 0xffff, {0xcb, 0x00, 0x71, 0x09, 0x00, 0x00, 0xff, 0xff}},
        // Numbers above 255 keep their low 8 bits.
        address_case{"300.1.2.259", 0, {0x2c, 0x01, 0x02, 0x03, 0x00, 0x00, 0x00, 0x00}},
        // Texts that do not parse completely: the missing parts are zero.
        address_case{"10.1", 0, {0x0a, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
        address_case{"1..3.4", 0, {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
        address_case{"1.2.x.4", 0, {0x01, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
        address_case{"1.2.3.4.5", 0, {0x01, 0x02, 0x03, 0x04, 0x00, 0x00, 0x00, 0x00}},
        address_case{"00a0c9", 0, {0x00, 0xa0, 0xc9, 0x00, 0x00, 0x00, 0x00, 0x00}},
        address_case{"00a0c9zz2233", 0, {0x00, 0xa0, 0xc9, 0x00, 0x00, 0x00, 0x00, 0x00}},
        address_case{"00a0c911223344", 0, {0x00, 0xa0, 0xc9, 0x11, 0x22, 0x33, 0x00, 0x00}},
        address_case{"", 3, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0x00}}));

TEST(EncodeCommand, CodeAndArgument) {
  uint8_t out[DEVICE_COMMAND_SIZE];
  const uint8_t address[4] = {198, 51, 100, 1};
  encode_device_command(out, DEV_LOCAL_ADDRESS, address);
  EXPECT_EQ(hex_bytes(bytes(out, out + 6)), "06 00 c6 33 64 01");
  encode_device_command(out, DEV_TICK, nullptr);
  EXPECT_EQ(hex_bytes(bytes(out, out + 6)), "16 00 00 00 00 00");
}

// What the monitor encodes, the driver decodes to the same fields; any
// other length is no such record.
TEST(DriverSide, RecordsDecodeOnlyAtTheirExactSize) {
  uint8_t cmd[DEVICE_COMMAND_SIZE];
  const uint8_t arg[4] = {198, 51, 100, 1};
  encode_device_command(cmd, DEV_LOCAL_ADDRESS, arg);
  device_command c{};
  ASSERT_EQ(decode_device_command(cmd, sizeof cmd, &c), 1);
  EXPECT_EQ(c.code, DEV_LOCAL_ADDRESS);
  EXPECT_EQ(std::memcmp(c.argument, arg, 4), 0);

  uint8_t addr[DEVICE_ADDRESS_SIZE];
  encode_device_address(addr, DEV_SITE_BLOCK, "203.0.113.9", 2);
  device_address a{};
  ASSERT_EQ(decode_device_address(addr, sizeof addr, &a), 1);
  EXPECT_EQ(a.code, DEV_SITE_BLOCK);
  EXPECT_EQ(a.value, 2);
  const uint8_t want[6] = {203, 0, 113, 9, 0, 0};
  EXPECT_EQ(std::memcmp(a.address, want, 6), 0);

  uint8_t ctl[DEVICE_CONTROL_SIZE];
  encode_device_control(ctl, DEV_IOCTL_SET_FILTER, FILTER_PROMISCUOUS);
  EXPECT_EQ(hex_bytes(bytes(ctl, ctl + sizeof ctl)), "38 03 00 80 20 00 00 00");
  uint32_t code = 0, value = 0;
  ASSERT_EQ(decode_device_control(ctl, sizeof ctl, &code, &value), 1);
  EXPECT_EQ(code, DEV_IOCTL_SET_FILTER);
  EXPECT_EQ(value, FILTER_PROMISCUOUS);

  for (size_t len : {0u, 5u, 7u, 9u, 11u}) {
    SCOPED_TRACE(len);
    uint8_t buf[16] = {};
    EXPECT_EQ(decode_device_command(buf, len, &c), 0);
    EXPECT_EQ(decode_device_address(buf, len, &a), 0);
    EXPECT_EQ(decode_device_control(buf, len, &code, &value), 0);
  }
}

bytes raw_header_cut() { return numbered(EVENT_TEXT_OFFSET - 1); }

TEST(DriverSide, EventRecordRoundTrips) {
  std::mt19937 rng(7);
  for (int round = 0; round < 50; ++round) {
    uint8_t raw[DEVICE_EVENT_SIZE];
    for (uint8_t &b : raw) b = static_cast<uint8_t>(rng());
    device_event ev;
    ASSERT_EQ(decode_device_event(raw, sizeof raw, &ev), 1);
    uint8_t again[DEVICE_EVENT_SIZE];
    encode_device_event(again, &ev);
    EXPECT_EQ(std::memcmp(raw, again, sizeof raw), 0);
  }
  // A record cut inside its header says so.
  device_event ev;
  EXPECT_EQ(decode_device_event(raw_header_cut().data(), raw_header_cut().size(), &ev), 0);
}

}  // namespace
