// The writing twins of byte_cursor's readers: numbers stored into a record
// the caller has sized, little- or big-endian.
#pragma once
#include <cstdint>

inline void put_le16(uint8_t *out, uint16_t v) {
  out[0] = static_cast<uint8_t>(v);
  out[1] = static_cast<uint8_t>(v >> 8);
}
inline void put_le32(uint8_t *out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void put_be16(uint8_t *out, uint16_t v) {
  out[0] = static_cast<uint8_t>(v >> 8);
  out[1] = static_cast<uint8_t>(v);
}
inline void put_be32(uint8_t *out, uint32_t v) {
  put_be16(out, static_cast<uint16_t>(v >> 16));
  put_be16(out + 2, static_cast<uint16_t>(v));
}
