// The holding area: bytes of a client's stream that came beyond a hole,
// kept until the hole is filled or given up. Blocks of a fixed size from one
// pool allocated at start; each connection keeps a list of runs sorted by
// sequence number that never overlap. Where a segment overlaps bytes already
// held (or already read), the first copy wins: what a later copy says about
// the same bytes is dropped, so a retransmission cannot rewrite a request
// after its start was seen.
#pragma once
#include <cstddef>
#include <cstdint>

struct hold_list {
  uint32_t head = 0xffffffffu;  // the first block, or none
  uint32_t bytes = 0;           // bytes held
  int64_t since_us = 0;         // when the oldest hole opened
};

// memory bytes of blocks; 1 allocated, 0 not.
int hold_start(size_t memory);
void hold_stop();

enum hold_result { HOLD_KEPT = 1, HOLD_FULL = 0 };
// Keeps the bytes of [seq, seq + len) that lie after next and are not held
// yet, up to cap bytes held on the list. HOLD_FULL when some could not be
// kept (the list's cap or the pool): those are not held.
int hold_insert(hold_list *list, uint32_t next, uint32_t seq, const uint8_t *data, size_t len,
                size_t cap);

// The first run held: its sequence number, bytes and length. false when
// nothing is held.
bool hold_front(const hold_list *list, uint32_t *seq, const uint8_t **data, size_t *len);
void hold_pop(hold_list *list);
void hold_clear(hold_list *list);

// Bytes held now, and the most held at once since start.
size_t hold_in_use();
size_t hold_peak();
