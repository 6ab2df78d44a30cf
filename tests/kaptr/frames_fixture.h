// Frames for the engine's tests: Ethernet + IPv4 or IPv6 + TCP or UDP with
// a payload and valid checksums, a TCP conversation that keeps both ends'
// sequence numbers, RADIUS datagrams, and a harness that starts the engine
// with a sink collecting its records and an inject function collecting the
// frames it sends.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/ip_address.h"
#include "engine/engine.h"
#include "wire/frame.h"
#include "proto/device_records.h"

namespace kaptr_test {

using bytes = std::vector<uint8_t>;

// An IPv4 endpoint, or an IPv6 one (v6 set: ip6 is its address, ip unused).
struct endpoint {
  uint8_t mac[6];
  uint8_t ip[4];
  uint16_t port;
  bool v6 = false;
  ip_address ip6{};
};

inline ip_address ip6_of(const char *text) {
  ip_address a{};
  EXPECT_EQ(parse_ip_address(text, &a), 1) << text;
  return a;
}

// A workstation, and servers it reaches, in the addresses tests use.
inline endpoint workstation(uint16_t port = 40000, uint8_t host = 7) {
  return {{0x00, 0xa0, 0xc9, 0x11, 0x22, host}, {198, 51, 100, host}, port};
}
inline endpoint server(uint16_t port, uint8_t host = 5) {
  return {{0x00, 0x1b, 0x21, 0xaa, 0xbb, 0xcc}, {203, 0, 113, host}, port};
}
// The same over IPv6: 2001:db8::host and 2001:db8:1::host.
inline endpoint workstation6(uint16_t port = 40000, uint8_t host = 7) {
  endpoint e = workstation(port, host);
  e.v6 = true;
  e.ip6 = ip6_of("2001:db8::");
  e.ip6.bytes[15] = host;
  return e;
}
inline endpoint server6(uint16_t port, uint8_t host = 5) {
  endpoint e = server(port, host);
  e.v6 = true;
  e.ip6 = ip6_of("2001:db8:1::");
  e.ip6.bytes[15] = host;
  return e;
}
// An endpoint's address as the engine keeps it.
inline ip_address address_of(const endpoint &e) { return e.v6 ? e.ip6 : ip_from_v4(e.ip); }

inline void put16(bytes &b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v >> 8);
  b[at + 1] = static_cast<uint8_t>(v);
}
inline void put32(bytes &b, size_t at, uint32_t v) {
  put16(b, at, static_cast<uint16_t>(v >> 16));
  put16(b, at + 2, static_cast<uint16_t>(v));
}
inline uint16_t get16(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// The Internet checksum's running sum over len bytes.
inline uint32_t sum16(const uint8_t *p, size_t len, uint32_t sum = 0) {
  for (size_t i = 0; i + 1 < len; i += 2) sum += get16(p + i);
  if (len & 1) sum += static_cast<uint32_t>(p[len - 1]) << 8;
  return sum;
}
inline uint16_t fold(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

constexpr size_t ETH_LEN = 14, IP_LEN = 20, TCP_LEN = 20, UDP_LEN = 8, IP6_LEN = 40;

// The transport checksum over the pseudo-header and segment.
inline uint16_t transport_sum(const uint8_t *ip, const uint8_t *segment, size_t len,
                              uint8_t protocol) {
  uint32_t sum = sum16(ip + 12, 8);
  sum += protocol;
  sum += static_cast<uint32_t>(len);
  return fold(sum16(segment, len, sum));
}

// The IPv6 transport checksum (RFC 8200 8.1) over the pseudo-header and
// the upper-layer packet.
inline uint16_t transport_sum6(const uint8_t *ip6, const uint8_t *upper, size_t len,
                               uint8_t next) {
  uint32_t sum = sum16(ip6 + 8, 32);
  sum += static_cast<uint32_t>(len >> 16) + static_cast<uint32_t>(len & 0xffff) + next;
  return fold(sum16(upper, len, sum));
}

// True when both the IPv4 header's and the TCP/UDP checksum of an
// Ethernet frame are right; over IPv6 (no extension headers) the upper
// layer's (TCP, UDP, ICMPv6).
inline bool checksums_valid(const bytes &f) {
  if (f.size() >= ETH_LEN + IP6_LEN && get16(f.data() + 12) == 0x86dd) {
    const uint8_t *ip6 = f.data() + ETH_LEN;
    const size_t len = get16(ip6 + 4);
    if (ETH_LEN + IP6_LEN + len > f.size()) return false;
    return transport_sum6(ip6, ip6 + IP6_LEN, len, ip6[6]) == 0;
  }
  if (f.size() < ETH_LEN + IP_LEN) return false;
  const uint8_t *ip = f.data() + ETH_LEN;
  const size_t ihl = (ip[0] & 0x0f) * 4u, total = get16(ip + 2);
  if (ETH_LEN + total > f.size() || total < ihl) return false;
  if (fold(sum16(ip, ihl)) != 0) return false;
  const uint8_t *seg = ip + ihl;
  const size_t seg_len = total - ihl;
  uint32_t sum = sum16(ip + 12, 8);
  sum += ip[9];
  sum += static_cast<uint32_t>(seg_len);
  return fold(sum16(seg, seg_len, sum)) == 0;
}

// Ethernet + IPv6: the fixed header, an extension header chain (whose
// first header is first_next; protocol when there is none) and the
// upper-layer bytes.
inline bytes ip6_frame(const endpoint &src, const endpoint &dst, uint8_t first_next,
                       const bytes &chain, const bytes &upper) {
  bytes f(ETH_LEN + IP6_LEN);
  std::memcpy(f.data(), dst.mac, 6);
  std::memcpy(f.data() + 6, src.mac, 6);
  put16(f, 12, 0x86dd);
  uint8_t *ip6 = f.data() + ETH_LEN;
  ip6[0] = 0x60;
  put16(f, ETH_LEN + 4, static_cast<uint16_t>(chain.size() + upper.size()));
  ip6[6] = first_next;
  ip6[7] = 64;
  std::memcpy(ip6 + 8, src.ip6.bytes, 16);
  std::memcpy(ip6 + 24, dst.ip6.bytes, 16);
  f.insert(f.end(), chain.begin(), chain.end());
  f.insert(f.end(), upper.begin(), upper.end());
  return f;
}

// The transport's checksum field (at offset at in it) filled in, over
// either family; no extension headers.
inline bytes ip_frame(const endpoint &src, const endpoint &dst, uint8_t protocol,
                      const bytes &transport);
inline bytes checksummed(const endpoint &src, const endpoint &dst, uint8_t protocol,
                         const bytes &transport, size_t at) {
  if (!src.v6) {
    bytes f = ip_frame(src, dst, protocol, transport);
    put16(f, ETH_LEN + IP_LEN + at,
          transport_sum(f.data() + ETH_LEN, f.data() + ETH_LEN + IP_LEN, transport.size(), protocol));
    return f;
  }
  bytes f = ip6_frame(src, dst, protocol, {}, transport);
  uint16_t sum = transport_sum6(f.data() + ETH_LEN, f.data() + ETH_LEN + IP6_LEN,
                                transport.size(), protocol);
  if (protocol == IPPROTO_UDP_NUM && sum == 0) sum = 0xffff;
  put16(f, ETH_LEN + IP6_LEN + at, sum);
  return f;
}

inline bytes ip_frame(const endpoint &src, const endpoint &dst, uint8_t protocol,
                      const bytes &transport) {
  bytes f(dst.mac, dst.mac + 6);
  f.insert(f.end(), src.mac, src.mac + 6);
  f.resize(ETH_LEN + IP_LEN + transport.size());
  put16(f, 12, 0x0800);
  uint8_t *ip = f.data() + ETH_LEN;
  ip[0] = 0x45;
  put16(f, ETH_LEN + 2, static_cast<uint16_t>(IP_LEN + transport.size()));
  put16(f, ETH_LEN + 6, 0x4000);  // don't fragment
  ip[8] = 64;
  ip[9] = protocol;
  std::memcpy(ip + 12, src.ip, 4);
  std::memcpy(ip + 16, dst.ip, 4);
  put16(f, ETH_LEN + 10, fold(sum16(ip, IP_LEN)));
  if (!transport.empty()) std::memcpy(ip + IP_LEN, transport.data(), transport.size());
  return f;
}

inline bytes tcp_frame(const endpoint &src, const endpoint &dst, uint32_t seq, uint32_t ack,
                       uint8_t flags, std::string_view payload = {}, uint16_t window = 64240) {
  bytes t(TCP_LEN + payload.size());
  put16(t, 0, src.port);
  put16(t, 2, dst.port);
  put32(t, 4, seq);
  put32(t, 8, ack);
  t[12] = (TCP_LEN / 4) << 4;
  t[13] = flags;
  put16(t, 14, window);
  if (!payload.empty()) std::memcpy(t.data() + TCP_LEN, payload.data(), payload.size());
  return checksummed(src, dst, IPPROTO_TCP_NUM, t, 16);
}

inline bytes udp_frame(const endpoint &src, const endpoint &dst, const bytes &payload) {
  bytes u(UDP_LEN);
  put16(u, 0, src.port);
  put16(u, 2, dst.port);
  put16(u, 4, static_cast<uint16_t>(UDP_LEN + payload.size()));
  u.insert(u.end(), payload.begin(), payload.end());
  return checksummed(src, dst, IPPROTO_UDP_NUM, u, 6);
}

// A RADIUS datagram: code, identifier, a zero authenticator and the
// attributes given as (type, value) pairs.
struct radius_attribute {
  uint8_t type;
  bytes value;
};
inline bytes radius(uint8_t code, uint8_t identifier, const std::vector<radius_attribute> &attrs) {
  bytes r(20, 0);
  r[0] = code;
  r[1] = identifier;
  for (const radius_attribute &a : attrs) {
    r.push_back(a.type);
    r.push_back(static_cast<uint8_t>(2 + a.value.size()));
    r.insert(r.end(), a.value.begin(), a.value.end());
  }
  put16(r, 2, static_cast<uint16_t>(r.size()));
  return r;
}
inline radius_attribute user_name(std::string_view name) {
  return {1, bytes(name.begin(), name.end())};
}
inline radius_attribute framed_ip(const uint8_t ip[4]) { return {8, bytes(ip, ip + 4)}; }
inline radius_attribute acct_status(uint32_t v) {
  bytes b(4);
  put32(b, 0, v);
  return {40, b};
}

// A TLS ClientHello record naming host in its server_name extension.
inline std::string client_hello(std::string_view host) {
  bytes sni;
  const size_t n = host.size();
  for (size_t v : {size_t{0}, n + 5, n + 3}) {  // type server_name, extension length, list length
    sni.push_back(static_cast<uint8_t>(v >> 8));
    sni.push_back(static_cast<uint8_t>(v));
  }
  sni.push_back(0);  // host_name
  sni.push_back(static_cast<uint8_t>(n >> 8));
  sni.push_back(static_cast<uint8_t>(n));
  sni.insert(sni.end(), host.begin(), host.end());

  bytes body = {0x03, 0x03};
  body.insert(body.end(), 32, 0x11);           // random
  body.push_back(0);                           // no session id
  body.insert(body.end(), {0x00, 0x02, 0x13, 0x01, 0x01, 0x00});  // one suite, null compression
  body.push_back(static_cast<uint8_t>(sni.size() >> 8));
  body.push_back(static_cast<uint8_t>(sni.size()));
  body.insert(body.end(), sni.begin(), sni.end());

  bytes hs = {0x01, 0, static_cast<uint8_t>(body.size() >> 8), static_cast<uint8_t>(body.size())};
  hs.insert(hs.end(), body.begin(), body.end());
  bytes rec = {0x16, 0x03, 0x01, static_cast<uint8_t>(hs.size() >> 8), static_cast<uint8_t>(hs.size())};
  rec.insert(rec.end(), hs.begin(), hs.end());
  return std::string(rec.begin(), rec.end());
}

// A SOCKS4 CONNECT request to ip:port for user (SOCKS4a when host is given
// and ip is 0.0.0.x).
inline std::string socks4_request(const uint8_t ip[4], uint16_t port, std::string_view user,
                                  std::string_view host = {}) {
  std::string r = {4, 1, static_cast<char>(port >> 8), static_cast<char>(port)};
  r.append(reinterpret_cast<const char *>(ip), 4);
  r.append(user);
  r.push_back('\0');
  if (!host.empty()) {
    r.append(host);
    r.push_back('\0');
  }
  return r;
}

// The engine running with collecting sink and inject; a clock that moves
// a millisecond with every frame played.
struct harness {
  std::vector<device_event> records;
  std::vector<size_t> lengths;
  std::vector<bytes> raw;  // each record as sent
  std::vector<bytes> injected;
  int inject_result = 1;
  int64_t now_us = 1700000000LL * 1000000;

  static void sink(const uint8_t *record, size_t len, void *context) {
    auto *h = static_cast<harness *>(context);
    device_event ev;
    // A host record has a layout of its own (and may be shorter): it is
    // kept with its type word only, its bytes in raw.
    const bool host = len >= 2 && (record[0] | record[1] << 8) == DEV_HOST_RECORD;
    const int decoded = decode_device_event(record, len, &ev);
    if (!host) {
      EXPECT_EQ(decoded, 1);
    }
    EXPECT_LE(len, DEVICE_EVENT_SIZE);
    h->records.push_back(ev);
    h->lengths.push_back(len);
    h->raw.emplace_back(record, record + len);
  }
  static int inject(const uint8_t *frame, size_t len, void *context) {
    auto *h = static_cast<harness *>(context);
    h->injected.emplace_back(frame, frame + len);
    return h->inject_result;
  }

  static engine_options default_options() {
    engine_options o;
    o.limits.connections = 64;
    o.limits.stream_buffer = 1024;
    o.limits.stream_memory = 16 * 1024;
    o.limits.blocked_addresses = 16;
    o.limits.radius_pending = 8;
    o.limits.quic_connections = 64;
    return o;
  }
  explicit harness(engine_options o = default_options()) {
    o.sink = sink;
    o.inject = inject;
    o.context = this;
    EXPECT_EQ(engine_start(&o), 1);
  }
  ~harness() { engine_stop(); }
  harness(const harness &) = delete;
  harness &operator=(const harness &) = delete;

  void play(const bytes &f) {
    now_us += 1000;
    engine_frame(now_us, LINK_ETHERNET, f.data(), f.size(), f.size());
  }
  // The frame as a capture keeping only its first caplen bytes gives it.
  void play_cut(const bytes &f, size_t caplen) {
    now_us += 1000;
    engine_frame(now_us, LINK_ETHERNET, f.data(), caplen < f.size() ? caplen : f.size(), f.size());
  }
  void wait_ms(int64_t ms) {
    now_us += ms * 1000;
    engine_tick(now_us);
  }
  void address(uint16_t code, const char *text, uint32_t value) {
    uint8_t raw[DEVICE_ADDRESS_SIZE];
    encode_device_address(raw, code, text, value);
    device_address a;
    ASSERT_EQ(decode_device_address(raw, sizeof raw, &a), 1);
    engine_address(&a);
  }
  void address6(uint16_t code, const char *text, uint32_t value) {
    uint8_t raw6[DEVICE_ADDRESS6_SIZE];
    encode_device_address6(raw6, code | DEV_FORM_IPV6_WORD, ip6_of(text), value);
    device_address6 a;
    ASSERT_EQ(decode_device_address6(raw6, sizeof raw6, &a), 1);
    engine_address6(&a);
  }
  // The IPv6 records, decoded, in order.
  std::vector<device_event6> records6() const {
    std::vector<device_event6> out;
    for (const bytes &r : raw) {
      if (r.size() < 2 || !device_word_is_ipv6(static_cast<uint16_t>(r[0] | r[1] << 8))) continue;
      device_event6 ev;
      EXPECT_EQ(decode_device_event6(r.data(), r.size(), &ev), 1);
      out.push_back(ev);
    }
    return out;
  }
  // The records of one type, in order.
  std::vector<device_event> of_type(char type) const {
    std::vector<device_event> out;
    for (const device_event &ev : records)
      if (ev.type == static_cast<uint8_t>(type)) out.push_back(ev);
    return out;
  }
  std::string types() const {
    std::string s;
    for (const device_event &ev : records) s += static_cast<char>(ev.type);
    return s;
  }
  const engine_stats &stats() const { return *engine_statistics(); }
};

inline std::string text_of(const device_event &ev) {
  return std::string(reinterpret_cast<const char *>(ev.text), strnlen(reinterpret_cast<const char *>(ev.text), sizeof ev.text));
}

// Both ends of one TCP connection with their next sequence numbers; every
// segment is played through the harness as it is built.
struct conversation {
  harness &h;
  endpoint client, server;
  uint32_t client_seq = 1000, server_seq = 500000;
  uint16_t window = 64240;

  conversation(harness &hh, endpoint c, endpoint s) : h(hh), client(c), server(s) {}

  void handshake() {
    h.play(tcp_frame(client, server, client_seq, 0, TCP_SYN, {}, window));
    ++client_seq;
    h.play(tcp_frame(server, client, server_seq, client_seq, TCP_SYN | TCP_ACK, {}, window));
    ++server_seq;
    h.play(tcp_frame(client, server, client_seq, server_seq, TCP_ACK, {}, window));
  }
  // One segment each, and the other end's acknowledgement.
  void client_sends(std::string_view data) {
    h.play(tcp_frame(client, server, client_seq, server_seq, TCP_ACK | TCP_PSH, data, window));
    client_seq += static_cast<uint32_t>(data.size());
    h.play(tcp_frame(server, client, server_seq, client_seq, TCP_ACK, {}, window));
  }
  void server_sends(std::string_view data) {
    h.play(tcp_frame(server, client, server_seq, client_seq, TCP_ACK | TCP_PSH, data, window));
    server_seq += static_cast<uint32_t>(data.size());
    h.play(tcp_frame(client, server, client_seq, server_seq, TCP_ACK, {}, window));
  }
  // A client segment at a sequence number of the test's choosing; the
  // conversation's own numbers stay.
  void client_segment_at(uint32_t seq, std::string_view data) {
    h.play(tcp_frame(client, server, seq, server_seq, TCP_ACK | TCP_PSH, data, window));
  }
  void close() {
    h.play(tcp_frame(client, server, client_seq, server_seq, TCP_FIN | TCP_ACK, {}, window));
    ++client_seq;
    h.play(tcp_frame(server, client, server_seq, client_seq, TCP_FIN | TCP_ACK, {}, window));
    ++server_seq;
    h.play(tcp_frame(client, server, client_seq, server_seq, TCP_ACK, {}, window));
  }
  // The whole conversation: handshake, the client's segments each answered
  // by the server's segment at the same place (when there is one), FIN.
  void play_all(const std::vector<std::string> &from_client,
                const std::vector<std::string> &from_server = {}) {
    handshake();
    for (size_t i = 0; i < from_client.size() || i < from_server.size(); ++i) {
      if (i < from_client.size()) client_sends(from_client[i]);
      if (i < from_server.size()) server_sends(from_server[i]);
    }
    close();
  }
};

}  // namespace kaptr_test
