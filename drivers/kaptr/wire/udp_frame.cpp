#include "wire/udp_frame.h"

#include <cstring>

#include "base/byte_writer.h"
#include "wire/checksum.h"
#include "wire/frame.h"
#include "wire/headers.h"

namespace {

constexpr size_t UDP_HEADER = 8, IP_MAX = 65535;

// The UDP header and payload at udp, its checksum over the pseudo-header's sum.
void put_udp(uint8_t *udp, uint16_t src_port, uint16_t dst_port, const uint8_t *payload,
             size_t len, uint32_t pseudo) {
  const size_t udp_len = UDP_HEADER + len;
  put_be16(udp, src_port);
  put_be16(udp + 2, dst_port);
  put_be16(udp + 4, static_cast<uint16_t>(udp_len));
  put_be16(udp + 6, 0);
  if (len) std::memmove(udp + UDP_HEADER, payload, len);
  const uint16_t sum = inet_fold(inet_sum(udp, udp_len, pseudo));
  put_be16(udp + 6, sum ? sum : 0xffff);  // 0 would mean no checksum
}

}  // namespace

size_t build_udp_datagram(uint8_t *out, size_t size, const uint8_t src_mac[6],
                          const uint8_t dst_mac[6], const uint8_t src_ip[4],
                          const uint8_t dst_ip[4], uint16_t src_port, uint16_t dst_port,
                          const uint8_t *payload, size_t len) {
  const size_t udp_len = UDP_HEADER + len;
  const size_t ip_len = IPV4_HEADER_LEN + udp_len;
  if (!out || ip_len > IP_MAX || ETH_HEADER_LEN + ip_len > size) return 0;
  uint8_t *ip = put_ethernet(out, dst_mac, src_mac, false);
  put_ipv4(ip, ip_len, IPPROTO_UDP_NUM, src_ip, dst_ip, true);
  put_udp(ip + IPV4_HEADER_LEN, src_port, dst_port, payload, len,
          pseudo_sum4(ip, udp_len, IPPROTO_UDP_NUM));
  return ETH_HEADER_LEN + ip_len;
}

size_t build_udp_datagram(uint8_t *out, size_t size, const uint8_t src_mac[6],
                          const uint8_t dst_mac[6], const ip_address &src_ip,
                          const ip_address &dst_ip, uint16_t src_port, uint16_t dst_port,
                          const uint8_t *payload, size_t len) {
  if (ip_is_v4(src_ip) && ip_is_v4(dst_ip))
    return build_udp_datagram(out, size, src_mac, dst_mac, ip_v4(src_ip), ip_v4(dst_ip),
                              src_port, dst_port, payload, len);
  const size_t udp_len = UDP_HEADER + len;
  if (!out || udp_len > IP_MAX || ETH_HEADER_LEN + IPV6_HEADER_LEN + udp_len > size) return 0;
  uint8_t *ip = put_ethernet(out, dst_mac, src_mac, true);
  put_ipv6(ip, udp_len, IPPROTO_UDP_NUM, src_ip.bytes, dst_ip.bytes);
  put_udp(ip + IPV6_HEADER_LEN, src_port, dst_port, payload, len,
          pseudo_sum6(ip, udp_len, IPPROTO_UDP_NUM));
  return ETH_HEADER_LEN + IPV6_HEADER_LEN + udp_len;
}
