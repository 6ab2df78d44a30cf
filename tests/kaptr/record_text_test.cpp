// The --print line of each kind of record: the golden files are compared
// with these lines, so every field's form is pinned here.
#include "serve/record_text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "proto/device_records.h"

namespace {

// A record: the header and then payload (sent as it is: len = 26 + payload).
std::vector<uint8_t> record(char type, uint16_t status, std::vector<uint8_t> payload) {
  device_event ev{};
  ev.type = static_cast<uint8_t>(type);
  ev.status = status;
  const uint8_t client[4] = {198, 51, 100, 7}, site[4] = {203, 0, 113, 5};
  const uint8_t mac[6] = {0x00, 0xa0, 0xc9, 0x11, 0x22, 0x33};
  std::memcpy(ev.client_address, client, 4);
  std::memcpy(ev.site_address, site, 4);
  std::memcpy(ev.client_mac, mac, 6);
  ev.port = 80;
  if (!payload.empty())
    std::memcpy(ev.text, payload.data(), std::min(payload.size(), sizeof ev.text));
  std::vector<uint8_t> out(DEVICE_EVENT_SIZE);
  encode_device_event(out.data(), &ev);
  out.resize(std::min<size_t>(EVENT_TEXT_OFFSET + payload.size(), DEVICE_EVENT_SIZE));
  return out;
}

std::vector<uint8_t> text(const std::string &s, bool terminated = true) {
  std::vector<uint8_t> v(s.begin(), s.end());
  if (terminated) v.push_back(0);
  return v;
}

std::string line(const std::vector<uint8_t> &r) { return record_text(r.data(), r.size()); }

const std::string HEAD = "198.51.100.7 203.0.113.5 00:a0:c9:11:22:33 80 ";

TEST(RecordText, TextRecordsEscapeEverythingOutsideTheVisibleRange) {
  struct row {
    char type;
    std::vector<uint8_t> payload;
    std::string want;
  } rows[] = {
      {'W', text("/index.html"), "/index.html"},
      {'W', text(""), "-"},
      {'B', text("a b\tc"), "a\\x20b\\x09c"},
      // The backslash itself, so that "\x41" in a path is not read as 'A'.
      {'F', text("dir\\x41"), "dir\\x5cx41"},
      {'T', {'u', 'p', 0x7f, 0x80, 0xff, 0}, "up\\x7f\\x80\\xff"},
      {'G', text("~sel"), "~sel"},
      {'L', text("login"), "login"},
      {'g', text("comp.lang.c"), "comp.lang.c"},
      {'a', text(""), "-"},
      {'p', text(""), "-"},
      {'R', text("alice"), "alice"},
      {'V', text("kaptr 1.0"), "kaptr\\x201.0"},
      // The text ends at its zero byte; what follows is not shown.
      {'W', {'/', 'a', 0, 'b', 'c', 0}, "/a"},
      // A text whose terminator the record does not carry ends with it.
      {'W', text("/cut", false), "/cut"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(std::string(1, r.type) + " " + r.want);
    EXPECT_EQ(line(record(r.type, 21, r.payload)), std::string(1, r.type) + " 21 " + HEAD + r.want);
  }
}

TEST(RecordText, HeaderFieldsAreWrittenInTheirOwnForms) {
  device_event ev{};
  ev.type = 'W';
  ev.status = 22;
  const uint8_t client[4] = {10, 0, 0, 255}, site[4] = {0, 0, 0, 0};
  const uint8_t mac[6] = {0xff, 0x0a, 0x00, 0xb1, 0x02, 0xc3};
  std::memcpy(ev.client_address, client, 4);
  std::memcpy(ev.site_address, site, 4);
  std::memcpy(ev.client_mac, mac, 6);
  ev.port = 65535;
  ev.text[0] = 'x';
  uint8_t out[DEVICE_EVENT_SIZE];
  encode_device_event(out, &ev);
  EXPECT_EQ(record_text(out, sizeof out), "W 22 10.0.0.255 0.0.0.0 ff:0a:00:b1:02:c3 65535 x");
}

TEST(RecordText, SocksRequestIsHexUpToItsLastTerminator) {
  struct row {
    const char *name;
    std::vector<uint8_t> payload;
    std::string want;
  } rows[] = {
      // SOCKS4: VN CD port ip, the user id to its zero; what follows is not part of it.
      {"socks4",
       {4, 1, 0x1f, 0x90, 203, 0, 113, 9, 'b', 'o', 'b', 0, 'x', 'y', 0},
       "04011f90cb007109626f6200"},
      // SOCKS4a (0.0.0.x, x != 0): the host name to its zero too.
      {"socks4a",
       {4, 1, 0, 80, 0, 0, 0, 1, 'u', 0, 'h', '.', 'e', 'x', 0, 0xee},
       "04010050000000017500682e657800"},
      // 0.0.0.0 is no SOCKS4a mark: the host name is not read.
      {"zero address", {4, 1, 0, 80, 0, 0, 0, 0, 0, 'h', 0}, "040100500000000000"},
      // Cut short: written as far as the record goes.
      {"no terminator", {4, 1, 0, 80, 203, 0, 113, 9, 'b'}, "04010050cb00710962"},
      {"header only", {4, 1, 0}, "040100"},
      {"empty", {}, "-"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(line(record('$', 21, r.payload)), "$ 21 " + HEAD + r.want);
  }
}

TEST(RecordText, ChargeRecordNamesItsFields) {
  std::vector<uint8_t> p(28, 0);
  const uint8_t first[4] = {198, 51, 100, 7}, second[4] = {203, 0, 113, 5};
  std::memcpy(&p[0], first, 4);
  std::memcpy(&p[4], second, 4);
  p[9] = 2;      // flags: the first address is the workstation
  p[10] = 7;     // application id
  p[16] = 0x50;  // port 80, le16
  p[20] = 0x10;  // frames 0x00000210
  p[21] = 0x02;
  p[24] = 0x01;  // bytes 0x01000001
  p[27] = 0x01;
  EXPECT_EQ(line(record('N', 0, p)), "N 0 " + HEAD +
                                         "first=198.51.100.7 second=203.0.113.5 client=first "
                                         "app=7 port=80 frames=528 bytes=16777217");
  p[9] = 1;  // other bits do not make it the first
  EXPECT_NE(line(record('N', 0, p)).find(" client=second "), std::string::npos);
}

TEST(RecordText, VolumeRecordListsFourteenCounters) {
  std::vector<uint8_t> p(56, 0);
  for (int i = 0; i < 14; ++i) p[4 * i] = static_cast<uint8_t>(i + 1);
  p[4] = 0xff;  // counter 1: 0xffffffff
  p[5] = 0xff;
  p[6] = 0xff;
  p[7] = 0xff;
  EXPECT_EQ(line(record('U', 0, p)), "U 0 " + HEAD + "1,4294967295,3,4,5,6,7,8,9,10,11,12,13,14");
  // Counters the record does not carry read as zero.
  EXPECT_EQ(line(record('U', 0, {9})), "U 0 " + HEAD + "9,0,0,0,0,0,0,0,0,0,0,0,0,0");
}

TEST(RecordText, OtherTypesShowNoPayload) {
  for (char type : {'r', 'O', 'D', '4', 'Z'}) {
    SCOPED_TRACE(type);
    EXPECT_EQ(line(record(type, 0, text("ignored"))), std::string(1, type) + " 0 " + HEAD + "-");
  }
  // A type that is not a visible letter stays one field.
  std::vector<uint8_t> r = record('W', 21, text("x"));
  r[0] = 0x20;
  r[1] = 0x01;
  EXPECT_EQ(line(r), "0x0120 21 " + HEAD + "-");
}

TEST(RecordText, ShortRecordsReadAsZero) {
  std::vector<uint8_t> r = record('W', 21, text("/x"));
  r.resize(3);  // type and the low byte of the status
  EXPECT_EQ(line(r), "W 21 0.0.0.0 0.0.0.0 00:00:00:00:00:00 0 -");
  EXPECT_EQ(record_text(nullptr, 0), "0x0000 0 0.0.0.0 0.0.0.0 00:00:00:00:00:00 0 -");
}

}  // namespace

namespace {

// IPv6 records print as IPv4 ones do, with their letter and RFC 5952
// addresses; the charge figures' addresses too.
TEST(RecordText, Ipv6Records) {
  auto record6 = [](char type, const std::vector<uint8_t> &payload) {
    device_event6 ev{};
    ev.type = static_cast<uint16_t>(static_cast<uint8_t>(type) | DEV_FORM_IPV6_WORD);
    ev.status = 22;
    parse_ip_address("2001:0db8:0:0::7", &ev.client_address);
    parse_ip_address("2001:db8:1:0:0:0:0:5", &ev.site_address);
    const uint8_t mac[6] = {0x00, 0xa0, 0xc9, 0x11, 0x22, 0x33};
    std::memcpy(ev.client_mac, mac, 6);
    ev.port = 443;
    std::memcpy(ev.text, payload.data(), std::min(payload.size(), sizeof ev.text));
    std::vector<uint8_t> out(DEVICE_EVENT_SIZE);
    encode_device_event6(out.data(), &ev);
    out.resize(std::min<size_t>(EVENT6_TEXT_OFFSET + payload.size(), DEVICE_EVENT_SIZE));
    return out;
  };
  const auto line = [](const std::vector<uint8_t> &r) { return record_text(r.data(), r.size()); };
  EXPECT_EQ(line(record6('B', text("www.example.org"))),
            "B 22 2001:db8::7 2001:db8:1::5 00:a0:c9:11:22:33 443 www.example.org");
  EXPECT_EQ(line(record6('W', text("/a b"))),
            "W 22 2001:db8::7 2001:db8:1::5 00:a0:c9:11:22:33 443 /a\\x20b");
  EXPECT_EQ(line(record6('W', text(""))),
            "W 22 2001:db8::7 2001:db8:1::5 00:a0:c9:11:22:33 443 -");
  device_charge6 c{};
  parse_ip_address("2001:db8::7", &c.first);
  parse_ip_address("2001:db8:1::5", &c.second);
  c.flags = 2;
  c.application = 1;
  c.port = 443;
  c.frames = 9;
  c.bytes = 1234;
  std::vector<uint8_t> payload(EVENT6_TEXT_SIZE);
  payload.resize(encode_device_charge6(payload.data(), &c));
  EXPECT_EQ(line(record6('N', payload)),
            "N 22 2001:db8::7 2001:db8:1::5 00:a0:c9:11:22:33 443 first=2001:db8::7 "
            "second=2001:db8:1::5 client=first app=1 port=443 frames=9 bytes=1234");
  // A record cut inside its header still prints, its missing bytes zero.
  std::vector<uint8_t> cut = record6('W', text("/x"));
  cut.resize(20);
  EXPECT_EQ(line(cut), "W 22 2001:db8::7 :: 00:00:00:00:00:00 0 -");
  // The IPv4 record beside it is unchanged.
  EXPECT_EQ(line(record('W', 21, text("/index.html"))),
            "W 21 198.51.100.7 203.0.113.5 00:a0:c9:11:22:33 80 /index.html");
}

}  // namespace
