// The Internet checksum (RFC 1071) for the frames the driver builds.
#pragma once
#include <cstddef>
#include <cstdint>

// The running sum over len bytes (an odd last byte padded with zero).
inline uint32_t inet_sum(const uint8_t *p, size_t len, uint32_t sum = 0) {
  for (size_t i = 0; i + 1 < len; i += 2) sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
  if (len & 1) sum += static_cast<uint32_t>(p[len - 1]) << 8;
  return sum;
}
inline uint16_t inet_fold(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}
