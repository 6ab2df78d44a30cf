// The IPv6 forms of the device records, and the IPv4 forms beside them
// left byte for byte as they were.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/ip_address.h"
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

ip_address addr(const char *text) {
  ip_address a{};
  EXPECT_EQ(parse_ip_address(text, &a), 1) << text;
  return a;
}

// Every IPv4 record as the monitor and the driver have always written it.
TEST(Ipv4FormsUnchanged, FixedBytes) {
  uint8_t command[DEVICE_COMMAND_SIZE];
  const uint8_t adapter[4] = {198, 51, 100, 1};
  encode_device_command(command, DEV_LOCAL_ADDRESS, adapter);
  EXPECT_EQ(hex(command, sizeof command), "06 00 c6 33 64 01");
  encode_device_command(command, DEV_INIT, nullptr);
  EXPECT_EQ(hex(command, sizeof command), "0b 00 00 00 00 00");
  encode_device_init(command, 0);  // a monitor that asks for nothing new
  EXPECT_EQ(hex(command, sizeof command), "0b 00 00 00 00 00");

  uint8_t address[DEVICE_ADDRESS_SIZE];
  encode_device_address(address, DEV_SITE_BLOCK, "10.1.2.3", 2);
  EXPECT_EQ(hex(address, sizeof address), "04 00 0a 01 02 03 00 00 02 00");

  device_event ev{};
  ev.type = 'W';
  ev.status = 21;
  const uint8_t client[4] = {198, 51, 100, 7}, site[4] = {203, 0, 113, 5};
  std::memcpy(ev.client_address, client, 4);
  std::memcpy(ev.site_address, site, 4);
  const uint8_t mac[6] = {0x00, 0xa0, 0xc9, 0x11, 0x22, 0x33};
  std::memcpy(ev.client_mac, mac, 6);
  ev.port = 80;
  std::memcpy(ev.text, "/index.html", 12);
  uint8_t out[DEVICE_EVENT_SIZE];
  encode_device_event(out, &ev);
  EXPECT_EQ(hex(out, 38),
            "57 00 15 00 c6 33 64 07 cb 00 71 05 00 00 00 00 00 00 00 a0 c9 11 22 33 50 00 "
            "2f 69 6e 64 65 78 2e 68 74 6d 6c 00");
  EXPECT_FALSE(device_word_is_ipv6(ev.type));
}

TEST(Ipv6Forms, EventRecordLayoutAndRoundTrip) {
  device_event6 ev{};
  ev.type = 'W' | DEV_FORM_IPV6_WORD;
  ev.status = 22;
  ev.client_address = addr("2001:db8::7");
  ev.site_address = addr("2001:db8:1::5");
  const uint8_t mac[6] = {0x00, 0xa0, 0xc9, 0x11, 0x22, 0x33};
  std::memcpy(ev.client_mac, mac, 6);
  ev.port = 8080;
  std::memcpy(ev.text, "/a", 3);
  uint8_t out[DEVICE_EVENT_SIZE];
  encode_device_event6(out, &ev);
  EXPECT_EQ(hex(out, EVENT6_TEXT_OFFSET + 3),
            "57 06 16 00 "
            "20 01 0d b8 00 00 00 00 00 00 00 00 00 00 00 07 "
            "20 01 0d b8 00 01 00 00 00 00 00 00 00 00 00 05 "
            "00 a0 c9 11 22 33 90 1f 2f 61 00");
  EXPECT_TRUE(device_word_is_ipv6(ev.type));

  // As sent: only the filled part; the rest reads as zero.
  device_event6 back;
  std::memset(&back, 0x5a, sizeof back);
  EXPECT_EQ(decode_device_event6(out, EVENT6_TEXT_OFFSET + 3, &back), 1);
  EXPECT_EQ(std::memcmp(&back, &ev, sizeof ev), 0);
  // A record cut inside its header is no record; one longer than a packet
  // is cut to it.
  EXPECT_EQ(decode_device_event6(out, EVENT6_TEXT_OFFSET - 1, &back), 0);
  EXPECT_EQ(back.port, 0x90);  // what was there; the missing byte reads as zero
  bytes longer(out, out + DEVICE_EVENT_SIZE);
  longer.resize(300, 0xee);
  EXPECT_EQ(decode_device_event6(longer.data(), longer.size(), &back), 1);
  EXPECT_EQ(back.text[EVENT6_TEXT_SIZE - 1], 0);
}

TEST(Ipv6Forms, ChargeFiguresRoundTrip) {
  device_charge6 c{addr("2001:db8::7"), addr("2001:db8:1::5"), 2, 1, 443, 12, 3456};
  uint8_t payload[EVENT6_TEXT_SIZE] = {};
  EXPECT_EQ(encode_device_charge6(payload, &c), CHARGE6_SIZE);
  EXPECT_EQ(hex(payload + 32, 20),
            "00 02 01 00 00 00 00 00 bb 01 00 00 0c 00 00 00 80 0d 00 00");
  device_charge6 back{};
  decode_device_charge6(payload, &back);
  EXPECT_EQ(back.first, c.first);
  EXPECT_EQ(back.second, c.second);
  EXPECT_EQ(back.flags, 2);
  EXPECT_EQ(back.application, 1);
  EXPECT_EQ(back.port, 443);
  EXPECT_EQ(back.frames, 12u);
  EXPECT_EQ(back.bytes, 3456u);
}

TEST(Ipv6Forms, AddressRecordAndInitForms) {
  uint8_t rec[DEVICE_ADDRESS6_SIZE];
  encode_device_address6(rec, DEV_SITE_BLOCK | DEV_FORM_IPV6_WORD, addr("2001:db8::5"), 2);
  EXPECT_EQ(hex(rec, sizeof rec),
            "04 06 20 01 0d b8 00 00 00 00 00 00 00 00 00 00 00 05 02 00");
  device_address6 back{};
  EXPECT_EQ(decode_device_address6(rec, sizeof rec, &back), 1);
  EXPECT_EQ(back.code, DEV_SITE_BLOCK | DEV_FORM_IPV6_WORD);
  EXPECT_EQ(back.address, addr("2001:db8::5"));
  EXPECT_EQ(back.value, 2);
  // Only the exact size is the record: the IPv4 one (10 bytes) is not it.
  EXPECT_EQ(decode_device_address6(rec, DEVICE_ADDRESS_SIZE, &back), 0);
  EXPECT_EQ(decode_device_address6(rec, sizeof rec - 1, &back), 0);

  uint8_t init[DEVICE_COMMAND_SIZE];
  encode_device_init(init, DEV_FORM_IPV6);
  EXPECT_EQ(hex(init, sizeof init), "0b 00 01 00 00 00");
  device_command cmd{};
  ASSERT_EQ(decode_device_command(init, sizeof init, &cmd), 1);
  EXPECT_EQ(cmd.code, DEV_INIT);
  EXPECT_EQ(device_init_forms(&cmd), DEV_FORM_IPV6);
  encode_device_command(init, DEV_INIT, nullptr);
  decode_device_command(init, sizeof init, &cmd);
  EXPECT_EQ(device_init_forms(&cmd), 0u);
}

}  // namespace
