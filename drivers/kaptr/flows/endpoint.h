// An endpoint (address and port) as the fixed tables hash it: an IPv4
// address packs with its port into the key it always had, so the IPv4
// path costs what it did; an IPv6 one is mixed down to 64 bits. Keys
// only pick the home slot: entries are still compared whole.
#pragma once
#include <cstdint>
#include <cstring>

#include "base/ip_address.h"
#include "flows/table_hash.h"

inline uint64_t endpoint_key(const ip_address &ip, uint16_t port) {
  const uint8_t *b = ip.bytes;
  if (ip_is_v4(ip))
    return (static_cast<uint64_t>(b[12]) << 40) | (static_cast<uint64_t>(b[13]) << 32) |
           (static_cast<uint64_t>(b[14]) << 24) | (static_cast<uint64_t>(b[15]) << 16) | port;
  uint64_t hi, lo;
  std::memcpy(&hi, b, 8);
  std::memcpy(&lo, b + 8, 8);
  return table_mix(table_mix(hi) ^ lo) ^ port;
}

inline bool same_endpoint(const ip_address &a, uint16_t a_port, const ip_address &b,
                          uint16_t b_port) {
  return a_port == b_port && a == b;
}

// What one client is counted by for its share of a table: an IPv4 address,
// or an IPv6 address's /64, which one host holds whole (its temporary
// addresses change within it, so counting them one by one would give a
// host as many shares as it likes).
struct client_key {
  uint64_t value;
  bool ipv6;
};
inline client_key client_key_of(const ip_address &ip) {
  if (ip_is_v4(ip)) {
    const uint8_t *v4 = ip_v4(ip);
    return {static_cast<uint64_t>(v4[0]) << 24 | v4[1] << 16 | v4[2] << 8 | v4[3], false};
  }
  uint64_t prefix = 0;
  for (int i = 0; i < 8; ++i) prefix = prefix << 8 | ip.bytes[i];
  return {prefix, true};
}
