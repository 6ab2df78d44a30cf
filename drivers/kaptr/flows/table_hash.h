// The hash both fixed tables (connections, verdicts) probe with. It is
// keyed with a value drawn at start-up so that a sender cannot choose
// addresses and ports that all land in one run of slots; nothing the
// engine reports depends on the slot order, so output stays the same.
#pragma once
#include <cstdint>

inline uint64_t table_mix(uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  x ^= x >> 33;
  return x;
}

inline uint64_t table_hash(uint64_t a, uint64_t b, uint64_t seed) {
  return table_mix(table_mix(a ^ seed) + (b ^ (seed >> 7) ^ 0x9e3779b97f4a7c15ULL));
}

// Slot counts are powers of two at least twice the entries, so a probe
// run stays short even in a full table.
inline uint64_t table_slots_for(uint64_t entries) {
  uint64_t n = 16;
  while (n < 2 * entries) n <<= 1;
  return n;
}
