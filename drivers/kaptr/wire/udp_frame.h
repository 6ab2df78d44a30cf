// An Ethernet + IPv4 + UDP datagram the driver sends (an answer to a
// blocked QUIC connection), checksums computed.
#pragma once
#include <cstddef>
#include <cstdint>

#include "base/ip_address.h"

// Its length, or 0 when out is too small or the payload too long for one
// datagram.
size_t build_udp_datagram(uint8_t *out, size_t size, const uint8_t src_mac[6],
                          const uint8_t dst_mac[6], const uint8_t src_ip[4],
                          const uint8_t dst_ip[4], uint16_t src_port, uint16_t dst_port,
                          const uint8_t *payload, size_t len);
// The same between addresses of either family: over IPv4 when both are
// IPv4, else over IPv6 (where the UDP checksum is required).
size_t build_udp_datagram(uint8_t *out, size_t size, const uint8_t src_mac[6],
                          const uint8_t dst_mac[6], const ip_address &src_ip,
                          const ip_address &dst_ip, uint16_t src_port, uint16_t dst_port,
                          const uint8_t *payload, size_t len);
