// Records waiting for the device socket. Live capture never waits on the
// monitor: the queue is bounded and a record that finds it full is dropped
// and counted. Reading a file loses nothing instead: the queue grows, and
// the reader holds back while it is long (see main.cpp).
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "proto/device_records.h"

struct queued_record {
  uint8_t len;
  uint8_t bytes[DEVICE_EVENT_SIZE];
};

struct record_queue {
  std::vector<queued_record> slots;  // a ring: count records from head on
  size_t head = 0;
  size_t count = 0;
  size_t limit = 0;   // the most records held when the queue does not grow
  bool grow = false;  // grow past limit instead of dropping
  uint64_t dropped = 0;
};

// limit records (at least 1); with grow, limit is only the first size.
void record_queue_init(record_queue *q, size_t limit, bool grow);
// Copies one record (len 1..208; longer is cut to 208). 1 queued; 0 full
// (counted in dropped) or an empty record.
int record_queue_push(record_queue *q, const uint8_t *record, size_t len);
// How many more records it takes now (SIZE_MAX when it grows).
size_t record_queue_room(const record_queue *q);
// The oldest record, or null when the queue is empty.
const queued_record *record_queue_front(const record_queue *q);
// The record i places behind the front (0: the front), or null.
const queued_record *record_queue_at(const record_queue *q, size_t i);
void record_queue_pop(record_queue *q);
inline size_t record_queue_size(const record_queue *q) { return q->count; }
// Empties the queue; returns how many records were thrown away.
size_t record_queue_clear(record_queue *q);
