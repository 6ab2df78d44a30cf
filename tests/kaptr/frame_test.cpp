// decode_frame on every link type it reads, the IPv4, TCP and UDP length
// checks, frames cut by the capture anywhere, and the reset segment
// build_tcp_segment makes.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "wire/frame.h"

namespace {

using bytes = std::vector<uint8_t>;

const uint8_t MAC_A[6] = {0x00, 0xa0, 0xc9, 0x11, 0x22, 0x33};
const uint8_t MAC_B[6] = {0x00, 0x1b, 0x21, 0xaa, 0xbb, 0xcc};
const uint8_t IP_A[4] = {198, 51, 100, 7};
const uint8_t IP_B[4] = {203, 0, 113, 5};

void put16(bytes &b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v >> 8);
  b[at + 1] = static_cast<uint8_t>(v);
}
void put32(bytes &b, size_t at, uint32_t v) {
  put16(b, at, static_cast<uint16_t>(v >> 16));
  put16(b, at + 2, static_cast<uint16_t>(v));
}
bytes operator+(bytes a, const bytes &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
bytes text(const std::string &s) { return bytes(s.begin(), s.end()); }

// The pieces of a frame, each with the fields a case may spoil.
struct ip_spec {
  uint8_t version = 4;
  size_t option_words = 0;            // IHL = 5 + this
  int ihl_override = -1;              // an IHL field that lies
  int total_delta = 0;                // added to the true total length
  uint16_t fragment = 0x4000;         // flags and offset: DF
  uint8_t protocol = 6;
};

bytes ipv4(const ip_spec &s, const bytes &transport) {
  const size_t ihl = 20 + 4 * s.option_words;
  bytes h(ihl, 0);
  const size_t ihl_field = s.ihl_override >= 0 ? static_cast<size_t>(s.ihl_override) : ihl / 4;
  h[0] = static_cast<uint8_t>(s.version << 4 | (ihl_field & 0x0f));
  put16(h, 2, static_cast<uint16_t>(static_cast<int>(ihl + transport.size()) + s.total_delta));
  put16(h, 4, 0x1234);
  put16(h, 6, s.fragment);
  h[8] = 64;
  h[9] = s.protocol;
  std::memcpy(&h[12], IP_A, 4);
  std::memcpy(&h[16], IP_B, 4);
  for (size_t i = 20; i < ihl; ++i) h[i] = 1;  // NOP options
  return h + transport;
}

bytes tcp(const bytes &payload, size_t option_words = 0, int offset_override = -1,
          uint8_t flags = TCP_ACK | TCP_PSH) {
  const size_t len = 20 + 4 * option_words;
  bytes t(len, 0);
  put16(t, 0, 40000);
  put16(t, 2, 80);
  put32(t, 4, 0x01020304);
  put32(t, 8, 0xa0b0c0d0);
  const size_t offset = offset_override >= 0 ? static_cast<size_t>(offset_override) : len / 4;
  t[12] = static_cast<uint8_t>(offset << 4);
  t[13] = flags;
  put16(t, 14, 29200);
  for (size_t i = 20; i < len; ++i) t[i] = 1;
  return t + payload;
}

bytes udp(const bytes &payload, int length_delta = 0) {
  bytes u(8, 0);
  put16(u, 0, 50000);
  put16(u, 2, 1812);
  put16(u, 4, static_cast<uint16_t>(static_cast<int>(8 + payload.size()) + length_delta));
  return u + payload;
}

bytes ethernet(const bytes &network, uint16_t type = 0x0800, std::vector<uint16_t> tags = {}) {
  bytes e(12);
  std::memcpy(&e[0], MAC_B, 6);
  std::memcpy(&e[6], MAC_A, 6);
  for (uint16_t tpid : tags) {
    bytes tag(4);
    put16(tag, 0, tpid);
    put16(tag, 2, 0x0064);  // VLAN 100
    e = e + tag;
  }
  bytes t(2);
  put16(t, 0, type);
  return e + t + network;
}

bytes cooked(const bytes &network, uint16_t hardware = 1, uint16_t address_len = 6) {
  bytes s(16, 0);
  put16(s, 0, 0);  // to us
  put16(s, 2, hardware);
  put16(s, 4, address_len);
  std::memcpy(&s[6], MAC_A, 6);
  put16(s, 14, 0x0800);
  return s + network;
}

// The newer cooked header: the protocol first, the sender's address last.
bytes cooked2(const bytes &network, uint16_t protocol = 0x0800, uint16_t hardware = 1,
              uint8_t address_len = 6) {
  bytes s(20, 0);
  put16(s, 0, protocol);
  put32(s, 4, 3);  // interface index
  put16(s, 8, hardware);
  s[10] = 4;  // outgoing
  s[11] = address_len;
  std::memcpy(&s[12], MAC_A, 6);
  return s + network;
}

bytes ipv6_header() {
  bytes h(40, 0);
  h[0] = 0x60;
  put16(h, 4, 0);  // payload length
  h[6] = 59;       // no next header
  h[7] = 64;
  return h;
}

bytes cut(bytes b, size_t n) {
  b.resize(n);
  return b;
}

const bytes HELLO = text("hello, world");
const size_t ETH = 14, IP = 20, TCP = 20, UDP = 8;

struct frame_case {
  const char *name;
  int link;
  bytes frame;
  int result;
  // For FRAME_OK: what the view holds.
  uint8_t protocol = 0;
  size_t payload_len = 0, payload_wire = 0, payload_at = 0;
  bool ipv6 = false;  // the view says IPv6 (FRAME_OTHER)
};

void PrintTo(const frame_case &c, std::ostream *os) { *os << c.name; }

frame_case ok_tcp(const char *name, int link, bytes f, size_t at, size_t len, size_t wire) {
  return {name, link, std::move(f), FRAME_OK, IPPROTO_TCP_NUM, len, wire, at};
}
frame_case ok_udp(const char *name, int link, bytes f, size_t at, size_t len, size_t wire) {
  return {name, link, std::move(f), FRAME_OK, IPPROTO_UDP_NUM, len, wire, at};
}
frame_case bad(const char *name, int link, bytes f) { return {name, link, std::move(f), FRAME_MALFORMED}; }
frame_case other(const char *name, int link, bytes f) { return {name, link, std::move(f), FRAME_OTHER}; }
frame_case ipv6_other(const char *name, int link, bytes f) {
  return {name, link, std::move(f), FRAME_OTHER, 0, 0, 0, 0, true};
}

std::vector<frame_case> frame_cases() {
  const bytes eth_tcp = ethernet(ipv4({}, tcp(HELLO)));
  const size_t at = ETH + IP + TCP, n = HELLO.size();
  ip_spec options;
  options.option_words = 2;
  ip_spec udp_proto;
  udp_proto.protocol = IPPROTO_UDP_NUM;
  ip_spec later;
  later.fragment = 0x2000 | 185;  // MF, offset 1480
  ip_spec later_last;
  later_last.fragment = 10;
  ip_spec first;
  first.fragment = 0x2000;
  ip_spec first_udp = first;
  first_udp.protocol = IPPROTO_UDP_NUM;
  ip_spec icmp;
  icmp.protocol = 1;
  ip_spec v6;
  v6.version = 6;
  ip_spec short_ihl;
  short_ihl.ihl_override = 4;
  ip_spec long_ihl;
  long_ihl.ihl_override = 15;  // 60 bytes of header in a 52-byte datagram
  ip_spec total_small;
  total_small.total_delta = -static_cast<int>(TCP + n + 1);  // less than the header
  ip_spec total_large;
  total_large.total_delta = 100;  // claims more than the capture holds
  ip_spec total_tcp_short;
  total_tcp_short.total_delta = -static_cast<int>(n + 8);  // 12 bytes of TCP header
  ip_spec header_only;
  header_only.total_delta = -static_cast<int>(n);  // the payload's bytes are padding
  ip_spec payload_short;
  payload_short.total_delta = -5;  // the rest is the link's padding

  std::vector<frame_case> cases = {
      ok_tcp("ethernet_tcp", LINK_ETHERNET, eth_tcp, at, n, n),
      ok_tcp("ethernet_tcp_no_payload", LINK_ETHERNET, ethernet(ipv4({}, tcp({}))), at, 0, 0),
      ok_udp("ethernet_udp", LINK_ETHERNET, ethernet(ipv4(udp_proto, udp(HELLO))), ETH + IP + UDP,
             n, n),
      ok_tcp("vlan_tag", LINK_ETHERNET, ethernet(ipv4({}, tcp(HELLO)), 0x0800, {0x8100}), at + 4,
             n, n),
      ok_tcp("qinq_tags", LINK_ETHERNET, ethernet(ipv4({}, tcp(HELLO)), 0x0800, {0x88a8, 0x8100}),
             at + 8, n, n),
      ok_tcp("old_qinq_tags", LINK_ETHERNET,
             ethernet(ipv4({}, tcp(HELLO)), 0x0800, {0x9100, 0x8100}), at + 8, n, n),
      other("five_tags", LINK_ETHERNET,
            ethernet(ipv4({}, tcp(HELLO)), 0x0800, {0x8100, 0x8100, 0x8100, 0x8100, 0x8100})),
      ok_tcp("linux_cooked", LINK_LINUX_SLL, cooked(ipv4({}, tcp(HELLO))), 16 + IP + TCP, n, n),
      ok_tcp("raw_ipv4", LINK_RAW, ipv4({}, tcp(HELLO)), IP + TCP, n, n),
      ok_tcp("raw_ipv4_file_link_type", LINK_RAW_FILE, ipv4({}, tcp(HELLO)), IP + TCP, n, n),
      ok_tcp("dlt_ipv4", LINK_IPV4, ipv4({}, tcp(HELLO)), IP + TCP, n, n),
      ok_tcp("linux_cooked_v2", LINK_LINUX_SLL2, cooked2(ipv4({}, tcp(HELLO))), 20 + IP + TCP, n, n),
      ok_tcp("linux_cooked_v2_vlan", LINK_LINUX_SLL2, [] {
        bytes tag(4);
        put16(tag, 0, 0x0064);
        put16(tag, 2, 0x0800);
        return cooked2(tag + ipv4({}, tcp(HELLO)), 0x8100);
      }(), 24 + IP + TCP, n, n),
      ok_udp("linux_cooked_v2_udp", LINK_LINUX_SLL2, cooked2(ipv4(udp_proto, udp(HELLO))),
             20 + IP + UDP, n, n),
      ok_tcp("ip_options", LINK_ETHERNET, ethernet(ipv4(options, tcp(HELLO))), at + 8, n, n),
      ok_tcp("tcp_options", LINK_ETHERNET, ethernet(ipv4({}, tcp(HELLO, 3))), at + 12, n, n),
      ok_tcp("ethernet_padding_is_not_payload", LINK_ETHERNET,
             ethernet(ipv4(payload_short, tcp(HELLO))), at, n - 5, n - 5),
      ok_tcp("cut_in_the_payload", LINK_ETHERNET, cut(eth_tcp, at + 4), at, 4, n),
      ok_tcp("total_length_past_the_capture", LINK_ETHERNET, ethernet(ipv4(total_large, tcp(HELLO))),
             at, n, n + 100),
      ok_tcp("first_fragment", LINK_ETHERNET, ethernet(ipv4(first, tcp(HELLO))), at, n, n),
      // The UDP length counts the fragments still to come.
      ok_udp("first_udp_fragment", LINK_ETHERNET, ethernet(ipv4(first_udp, udp(HELLO, 1000))),
             ETH + IP + UDP, n, n),
      ok_udp("udp_shorter_than_its_datagram", LINK_ETHERNET,
             ethernet(ipv4(udp_proto, udp(HELLO, -2))), ETH + IP + UDP, n - 2, n - 2),

      other("later_fragment", LINK_ETHERNET, ethernet(ipv4(later, tcp(HELLO)))),
      other("last_fragment", LINK_ETHERNET, ethernet(ipv4(later_last, bytes(30, 0x55)))),
      other("icmp", LINK_ETHERNET, ethernet(ipv4(icmp, bytes(8, 0)))),
      other("arp", LINK_ETHERNET, ethernet(bytes(28, 0), 0x0806)),
      ipv6_other("ipv6_ethertype", LINK_ETHERNET, ethernet(ipv6_header(), 0x86dd)),
      ipv6_other("ipv6_in_a_vlan", LINK_ETHERNET, ethernet(ipv6_header(), 0x86dd, {0x8100})),
      other("ieee_802_3_length", LINK_ETHERNET, ethernet(bytes(46, 0xaa), 46)),
      ipv6_other("raw_ipv6", LINK_RAW, ipv6_header()),
      ipv6_other("raw_ipv6_file_link_type", LINK_RAW_FILE, ipv6_header()),
      ipv6_other("dlt_ipv6", LINK_IPV6, ipv6_header()),
      ipv6_other("cooked_ipv6", LINK_LINUX_SLL, [] {
        bytes s = cooked(ipv6_header());
        put16(s, 14, 0x86dd);
        return s;
      }()),
      ipv6_other("cooked_v2_ipv6", LINK_LINUX_SLL2, cooked2(ipv6_header(), 0x86dd)),
      other("cooked_v2_arp", LINK_LINUX_SLL2, cooked2(bytes(28, 0), 0x0806)),
      other("unknown_link", 147, eth_tcp),
      other("ieee_802_11_is_not_read", 105, eth_tcp),
      other("cooked_arp", LINK_LINUX_SLL, [] {
        bytes s = cooked(bytes(28, 0));
        put16(s, 14, 0x0806);
        return s;
      }()),

      bad("empty", LINK_ETHERNET, {}),
      bad("cut_in_ethernet", LINK_ETHERNET, cut(eth_tcp, 13)),
      bad("cut_in_vlan_tag", LINK_ETHERNET, cut(ethernet(ipv4({}, tcp(HELLO)), 0x0800, {0x8100}), 16)),
      bad("cut_in_cooked_header", LINK_LINUX_SLL, cut(cooked(ipv4({}, tcp(HELLO))), 15)),
      bad("cut_in_cooked_v2_header", LINK_LINUX_SLL2, cut(cooked2(ipv4({}, tcp(HELLO))), 19)),
      bad("raw_empty", LINK_RAW, {}),
      bad("dlt_ipv4_empty", LINK_IPV4, {}),
      // DLT_IPV4 and DLT_IPV6 carry only the version they name.
      bad("ipv6_under_dlt_ipv4", LINK_IPV4, ipv6_header()),
      bad("ipv4_under_dlt_ipv6", LINK_IPV6, ipv4({}, tcp(HELLO))),
      bad("raw_version_5", LINK_RAW, bytes(40, 0x50)),
      bad("version_6_in_ipv4_ethertype", LINK_ETHERNET, ethernet(ipv4(v6, tcp(HELLO)))),
      bad("cut_in_ip_header", LINK_ETHERNET, cut(eth_tcp, ETH + 19)),
      bad("cut_in_ip_options", LINK_ETHERNET, cut(ethernet(ipv4(options, tcp(HELLO))), ETH + 24)),
      bad("ihl_below_five", LINK_ETHERNET, ethernet(ipv4(short_ihl, tcp(HELLO)))),
      bad("ihl_past_total_length", LINK_ETHERNET, ethernet(ipv4(long_ihl, tcp({})))),
      bad("total_length_below_header", LINK_ETHERNET, ethernet(ipv4(total_small, tcp(HELLO)))),
      bad("cut_in_tcp_header", LINK_ETHERNET, cut(eth_tcp, ETH + IP + 19)),
      bad("cut_in_tcp_options", LINK_ETHERNET, cut(ethernet(ipv4({}, tcp(HELLO, 3))), at + 4)),
      bad("tcp_offset_below_five", LINK_ETHERNET, ethernet(ipv4({}, tcp(HELLO, 0, 4)))),
      bad("tcp_offset_past_datagram", LINK_ETHERNET, ethernet(ipv4({}, tcp(HELLO, 0, 15)))),
      // The options the offset claims are there, but past the datagram's end.
      bad("tcp_offset_into_the_padding", LINK_ETHERNET, ethernet(ipv4(header_only, tcp(HELLO, 0, 6)))),
      bad("datagram_too_short_for_tcp", LINK_ETHERNET, ethernet(ipv4(total_tcp_short, tcp(HELLO)))),
      bad("cut_in_udp_header", LINK_ETHERNET, cut(ethernet(ipv4(udp_proto, udp(HELLO))), ETH + IP + 7)),
      bad("udp_length_below_eight", LINK_ETHERNET,
          ethernet(ipv4(udp_proto, udp(HELLO, -static_cast<int>(n) - 1)))),
      bad("udp_length_past_datagram", LINK_ETHERNET, ethernet(ipv4(udp_proto, udp(HELLO, 1)))),
  };
  return cases;
}

class ParserFrame : public testing::TestWithParam<frame_case> {};

TEST_P(ParserFrame, Decodes) {
  const frame_case &c = GetParam();
  frame_view f;
  std::memset(&f, 0x5a, sizeof f);  // nothing of a previous frame stays
  ASSERT_EQ(decode_frame(c.link, c.frame.data(), c.frame.size(), &f), c.result);
  if (c.result == FRAME_MALFORMED) return;
  EXPECT_EQ(f.ipv6, c.ipv6);
  if (c.result != FRAME_OK) return;
  EXPECT_EQ(f.protocol, c.protocol);
  EXPECT_EQ(f.payload_len, c.payload_len);
  EXPECT_EQ(f.payload_wire, c.payload_wire);
  EXPECT_EQ(f.payload, c.frame.data() + c.payload_at);
  EXPECT_LE(f.payload + f.payload_len, c.frame.data() + c.frame.size());
  EXPECT_EQ(0, std::memcmp(ip_v4(f.src_ip), IP_A, 4));
  EXPECT_EQ(0, std::memcmp(ip_v4(f.dst_ip), IP_B, 4));
  if (c.protocol == IPPROTO_TCP_NUM) {
    EXPECT_EQ(f.src_port, 40000);
    EXPECT_EQ(f.dst_port, 80);
    EXPECT_EQ(f.seq, 0x01020304u);
    EXPECT_EQ(f.ack, 0xa0b0c0d0u);
    EXPECT_EQ(f.tcp_flags, TCP_ACK | TCP_PSH);
    EXPECT_EQ(f.window, 29200);
  } else {
    EXPECT_EQ(f.src_port, 50000);
    EXPECT_EQ(f.dst_port, 1812);
  }
  const uint8_t zero[6] = {};
  if (c.link == LINK_ETHERNET) {
    EXPECT_EQ(0, std::memcmp(f.src_mac, MAC_A, 6));
    EXPECT_EQ(0, std::memcmp(f.dst_mac, MAC_B, 6));
  } else if (c.link == LINK_LINUX_SLL || c.link == LINK_LINUX_SLL2) {
    EXPECT_EQ(0, std::memcmp(f.src_mac, MAC_A, 6));
    EXPECT_EQ(0, std::memcmp(f.dst_mac, zero, 6));
  } else {
    EXPECT_EQ(0, std::memcmp(f.src_mac, zero, 6));
    EXPECT_EQ(0, std::memcmp(f.dst_mac, zero, 6));
  }
}

INSTANTIATE_TEST_SUITE_P(Parser, ParserFrame, testing::ValuesIn(frame_cases()),
                         [](const testing::TestParamInfo<frame_case> &i) { return std::string(i.param.name); });

TEST(ParserFrameCut, EveryPrefixIsMalformedInTheHeadersAndShorterInThePayload) {
  for (int link : {LINK_ETHERNET, LINK_LINUX_SLL, LINK_LINUX_SLL2, LINK_RAW, LINK_IPV4}) {
    ip_spec options;
    options.option_words = 1;
    const bytes network = ipv4(options, tcp(HELLO, 2));
    const bytes full = link == LINK_ETHERNET    ? ethernet(network, 0x0800, {0x8100})
                       : link == LINK_LINUX_SLL  ? cooked(network)
                       : link == LINK_LINUX_SLL2 ? cooked2(network)
                                                 : network;
    const size_t headers = full.size() - HELLO.size();
    for (size_t k = 0; k <= full.size(); ++k) {
      SCOPED_TRACE("link " + std::to_string(link) + ", " + std::to_string(k) + " bytes");
      const bytes part = cut(full, k);  // its own allocation: a read past it is caught
      frame_view f;
      const int r = decode_frame(link, part.data(), part.size(), &f);
      if (k < headers) {
        EXPECT_EQ(r, FRAME_MALFORMED);
      } else {
        ASSERT_EQ(r, FRAME_OK);
        EXPECT_EQ(f.payload_len, k - headers);
        EXPECT_EQ(f.payload_wire, HELLO.size());
        EXPECT_EQ(f.ip_bytes, network.size());
      }
    }
  }
}

TEST(ParserFrameCut, CookedCaptureWithoutAnEthernetAddressHasNoMac) {
  const uint8_t zero[6] = {};
  struct row {
    int link;
    bytes frame;
  } rows[] = {
      {LINK_LINUX_SLL, cooked(ipv4({}, tcp(HELLO)), 772, 0)},  // loopback
      {LINK_LINUX_SLL2, cooked2(ipv4({}, tcp(HELLO)), 0x0800, 772, 0)},
      {LINK_LINUX_SLL2, cooked2(ipv4({}, tcp(HELLO)), 0x0800, 1, 0)},  // no address given
  };
  for (const row &r : rows) {
    frame_view v;
    ASSERT_EQ(decode_frame(r.link, r.frame.data(), r.frame.size(), &v), FRAME_OK) << r.link;
    EXPECT_EQ(0, std::memcmp(v.src_mac, zero, 6)) << r.link;
  }
}

TEST(ParserFrameLinks, TheLinkTypesReadAreSupported) {
  for (int link : {1, 12, 101, 113, 228, 229, 276}) EXPECT_TRUE(link_type_supported(link)) << link;
  for (int link : {0, 105, 127, 147, 192, 9}) EXPECT_FALSE(link_type_supported(link)) << link;
}

// The Internet checksum over a buffer that includes its checksum field:
// zero when it is right.
uint16_t checksum(const uint8_t *p, size_t len, uint32_t sum = 0) {
  for (size_t i = 0; i + 1 < len; i += 2) sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
  if (len & 1) sum += static_cast<uint32_t>(p[len - 1]) << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

TEST(ParserTcpSegment, BuildsAResetWithRightChecksums) {
  struct segment_case {
    uint32_t seq, ack;
    uint8_t flags;
    uint16_t src_port, dst_port;
  };
  for (const segment_case &s : {segment_case{0x01020304, 0xfffffffe, TCP_RST | TCP_ACK, 80, 40000},
                                segment_case{0, 0, TCP_RST, 65535, 1},
                                segment_case{0xffffffff, 1, TCP_FIN | TCP_ACK, 443, 51515}}) {
    uint8_t out[128];
    std::memset(out, 0xee, sizeof out);
    const size_t len = build_tcp_segment(out, sizeof out, MAC_B, MAC_A, IP_B, IP_A, s.src_port,
                                         s.dst_port, s.seq, s.ack, s.flags);
    ASSERT_EQ(len, 54u);
    EXPECT_EQ(out[54], 0xee);  // nothing written past it
    frame_view f;
    ASSERT_EQ(decode_frame(LINK_ETHERNET, out, len, &f), FRAME_OK);
    EXPECT_EQ(0, std::memcmp(f.src_mac, MAC_B, 6));
    EXPECT_EQ(0, std::memcmp(f.dst_mac, MAC_A, 6));
    EXPECT_EQ(0, std::memcmp(ip_v4(f.src_ip), IP_B, 4));
    EXPECT_EQ(0, std::memcmp(ip_v4(f.dst_ip), IP_A, 4));
    EXPECT_EQ(f.protocol, IPPROTO_TCP_NUM);
    EXPECT_EQ(f.src_port, s.src_port);
    EXPECT_EQ(f.dst_port, s.dst_port);
    EXPECT_EQ(f.seq, s.seq);
    EXPECT_EQ(f.ack, s.ack);
    EXPECT_EQ(f.tcp_flags, s.flags);
    EXPECT_EQ(f.window, 0);
    EXPECT_EQ(f.payload_wire, 0u);
    EXPECT_EQ(f.ip_bytes, 40u);

    const uint8_t *ip = out + 14;
    EXPECT_EQ(ip[0], 0x45);
    EXPECT_EQ(ip[4] << 8 | ip[5], 0);       // identification
    EXPECT_EQ(ip[6] << 8 | ip[7], 0x4000);  // don't fragment
    EXPECT_EQ(ip[8], 64);
    EXPECT_EQ(checksum(ip, 20), 0);
    uint32_t pseudo = 0;
    for (size_t i = 12; i < 20; i += 2) pseudo += static_cast<uint32_t>(ip[i] << 8 | ip[i + 1]);
    pseudo += IPPROTO_TCP_NUM + 20;
    EXPECT_EQ(checksum(ip + 20, 20, pseudo), 0);
  }
}

TEST(ParserTcpSegment, TooSmallABufferGetsNothing) {
  uint8_t out[53];
  EXPECT_EQ(build_tcp_segment(out, sizeof out, MAC_B, MAC_A, IP_B, IP_A, 80, 40000, 1, 2,
                              TCP_RST | TCP_ACK),
            0u);
  EXPECT_EQ(build_tcp_segment(nullptr, 0, MAC_B, MAC_A, IP_B, IP_A, 80, 40000, 1, 2, TCP_RST), 0u);
}

// Random frames, and real frames with random bytes spoiled: never a read
// past the buffer (the sanitizer build catches one), and a payload that
// always lies inside it.
TEST(ParserFrameHostile, RandomBytesStayInsideTheBuffer) {
  uint64_t seed = 0x9e3779b97f4a7c15ull;
  auto next = [&] {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    return seed;
  };
  ip_spec udp_proto;
  udp_proto.protocol = IPPROTO_UDP_NUM;
  const bytes seeds[] = {ethernet(ipv4({}, tcp(HELLO, 1))),
                         ethernet(ipv4(udp_proto, udp(HELLO)), 0x0800, {0x8100}),
                         cooked(ipv4({}, tcp(HELLO))), cooked2(ipv4({}, tcp(HELLO)))};
  const int links[] = {LINK_ETHERNET, LINK_ETHERNET, LINK_LINUX_SLL, LINK_LINUX_SLL2};
  for (int round = 0; round < 20000; ++round) {
    bytes f = seeds[round % 4];
    const int link = links[round % 4];
    const int spoil = 1 + static_cast<int>(next() % 4);
    for (int i = 0; i < spoil; ++i) f[next() % f.size()] = static_cast<uint8_t>(next());
    f.resize(next() % (f.size() + 1));
    frame_view v;
    const int r = decode_frame(link, f.data(), f.size(), &v);
    ASSERT_TRUE(r == FRAME_OK || r == FRAME_OTHER || r == FRAME_MALFORMED);
    if (r == FRAME_OK) {
      ASSERT_LE(v.payload_len, v.payload_wire);
      ASSERT_GE(v.payload, f.data());
      ASSERT_LE(v.payload + v.payload_len, f.data() + f.size());
    }
  }
}

}  // namespace
