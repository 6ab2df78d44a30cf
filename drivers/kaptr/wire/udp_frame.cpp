#include "wire/udp_frame.h"

#include <cstring>

#include "base/byte_writer.h"
#include "wire/checksum.h"
#include "wire/frame.h"

namespace {

constexpr size_t ETH_HEADER = 14, IP_HEADER = 20, UDP_HEADER = 8, IP_MAX = 65535;
constexpr uint16_t ETHERTYPE_IPV4 = 0x0800, IP_DONT_FRAGMENT = 0x4000;
constexpr uint16_t ETHERTYPE_IPV6 = 0x86dd;
constexpr size_t IPV6_HEADER = 40;
constexpr uint8_t TTL = 64;

}  // namespace

size_t build_udp_datagram(uint8_t *out, size_t size, const uint8_t src_mac[6],
                          const uint8_t dst_mac[6], const uint8_t src_ip[4],
                          const uint8_t dst_ip[4], uint16_t src_port, uint16_t dst_port,
                          const uint8_t *payload, size_t len) {
  const size_t ip_len = IP_HEADER + UDP_HEADER + len;
  if (!out || ip_len > IP_MAX || ETH_HEADER + ip_len > size) return 0;
  std::memcpy(out, dst_mac, 6);
  std::memcpy(out + 6, src_mac, 6);
  put_be16(out + 12, ETHERTYPE_IPV4);

  uint8_t *ip = out + ETH_HEADER;
  std::memset(ip, 0, IP_HEADER + UDP_HEADER);
  ip[0] = 0x45;
  put_be16(ip + 2, static_cast<uint16_t>(ip_len));
  put_be16(ip + 6, IP_DONT_FRAGMENT);
  ip[8] = TTL;
  ip[9] = IPPROTO_UDP_NUM;
  std::memcpy(ip + 12, src_ip, 4);
  std::memcpy(ip + 16, dst_ip, 4);
  put_be16(ip + 10, inet_fold(inet_sum(ip, IP_HEADER)));

  uint8_t *udp = ip + IP_HEADER;
  const size_t udp_len = UDP_HEADER + len;
  put_be16(udp, src_port);
  put_be16(udp + 2, dst_port);
  put_be16(udp + 4, static_cast<uint16_t>(udp_len));
  if (len) std::memmove(udp + UDP_HEADER, payload, len);
  const uint32_t pseudo = inet_sum(ip + 12, 8) + IPPROTO_UDP_NUM + static_cast<uint32_t>(udp_len);
  uint16_t sum = inet_fold(inet_sum(udp, udp_len, pseudo));
  put_be16(udp + 6, sum ? sum : 0xffff);  // 0 would mean no checksum
  return ETH_HEADER + ip_len;
}

size_t build_udp_datagram(uint8_t *out, size_t size, const uint8_t src_mac[6],
                          const uint8_t dst_mac[6], const ip_address &src_ip,
                          const ip_address &dst_ip, uint16_t src_port, uint16_t dst_port,
                          const uint8_t *payload, size_t len) {
  if (ip_is_v4(src_ip) && ip_is_v4(dst_ip))
    return build_udp_datagram(out, size, src_mac, dst_mac, ip_v4(src_ip), ip_v4(dst_ip),
                              src_port, dst_port, payload, len);
  const size_t udp_len = UDP_HEADER + len;
  if (!out || udp_len > IP_MAX || ETH_HEADER + IPV6_HEADER + udp_len > size) return 0;
  std::memcpy(out, dst_mac, 6);
  std::memcpy(out + 6, src_mac, 6);
  put_be16(out + 12, ETHERTYPE_IPV6);

  uint8_t *ip = out + ETH_HEADER;
  std::memset(ip, 0, IPV6_HEADER + UDP_HEADER);
  ip[0] = 0x60;
  put_be16(ip + 4, static_cast<uint16_t>(udp_len));
  ip[6] = IPPROTO_UDP_NUM;
  ip[7] = TTL;
  std::memcpy(ip + 8, src_ip.bytes, 16);
  std::memcpy(ip + 24, dst_ip.bytes, 16);

  uint8_t *udp = ip + IPV6_HEADER;
  put_be16(udp, src_port);
  put_be16(udp + 2, dst_port);
  put_be16(udp + 4, static_cast<uint16_t>(udp_len));
  if (len) std::memmove(udp + UDP_HEADER, payload, len);
  const uint32_t pseudo = inet_sum(ip + 8, 32) + IPPROTO_UDP_NUM + static_cast<uint32_t>(udp_len);
  const uint16_t sum = inet_fold(inet_sum(udp, udp_len, pseudo));
  put_be16(udp + 6, sum ? sum : 0xffff);
  return ETH_HEADER + IPV6_HEADER + udp_len;
}
