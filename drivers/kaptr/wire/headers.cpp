#include "wire/headers.h"

#include <cstring>

#include "base/byte_writer.h"
#include "wire/checksum.h"

namespace {

constexpr uint16_t ETHERTYPE_IPV4 = 0x0800, ETHERTYPE_IPV6 = 0x86dd;
constexpr uint16_t IP_DONT_FRAGMENT = 0x4000;
constexpr uint8_t SENT_TTL = 64;

}  // namespace

uint8_t *put_ethernet(uint8_t *out, const uint8_t dst[6], const uint8_t src[6], bool ipv6) {
  std::memcpy(out, dst, 6);
  std::memcpy(out + 6, src, 6);
  put_be16(out + 12, ipv6 ? ETHERTYPE_IPV6 : ETHERTYPE_IPV4);
  return out + ETH_HEADER_LEN;
}

void put_ipv4(uint8_t *ip, size_t total, uint8_t protocol, const uint8_t src[4],
              const uint8_t dst[4], bool dont_fragment) {
  std::memset(ip, 0, IPV4_HEADER_LEN);
  ip[0] = 0x45;  // version 4, no options
  put_be16(ip + 2, static_cast<uint16_t>(total));
  if (dont_fragment) put_be16(ip + 6, IP_DONT_FRAGMENT);
  ip[8] = SENT_TTL;
  ip[9] = protocol;
  std::memcpy(ip + 12, src, 4);
  std::memcpy(ip + 16, dst, 4);
  put_be16(ip + 10, inet_fold(inet_sum(ip, IPV4_HEADER_LEN)));
}

void put_ipv6(uint8_t *ip, size_t payload, uint8_t next, const uint8_t src[16],
              const uint8_t dst[16]) {
  std::memset(ip, 0, IPV6_HEADER_LEN);
  ip[0] = 0x60;  // version 6, traffic class and flow label 0
  put_be16(ip + 4, static_cast<uint16_t>(payload));
  ip[6] = next;
  ip[7] = SENT_TTL;
  std::memcpy(ip + 8, src, 16);
  std::memcpy(ip + 24, dst, 16);
}

uint32_t pseudo_sum4(const uint8_t *ip, size_t length, uint8_t protocol) {
  return inet_sum(ip + 12, 8) + protocol + static_cast<uint32_t>(length);
}

uint32_t pseudo_sum6(const uint8_t *ip, size_t length, uint8_t next) {
  return inet_sum(ip + 8, 32) + static_cast<uint32_t>(length >> 16) +
         static_cast<uint32_t>(length & 0xffff) + next;
}
