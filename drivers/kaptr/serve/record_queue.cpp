// The bounded ring of records waiting for the device socket.
#include "serve/record_queue.h"

#include <cstdint>
#include <cstring>

void record_queue_init(record_queue *q, size_t limit, bool grow) {
  if (limit == 0) limit = 1;
  q->limit = limit;
  q->grow = grow;
  // A growing queue starts small: a file read rarely needs much room, and
  // the live queue is used at once, so it gets all of its room now.
  q->slots.assign(grow && limit > 1024 ? 1024 : limit, queued_record{});
  q->head = 0;
  q->count = 0;
  q->dropped = 0;
}

namespace {

// Doubles the ring, laying the records out from slot 0 in order.
void widen(record_queue *q) {
  std::vector<queued_record> wider(q->slots.size() * 2);
  for (size_t i = 0; i < q->count; ++i) wider[i] = q->slots[(q->head + i) % q->slots.size()];
  q->slots.swap(wider);
  q->head = 0;
}

}  // namespace

int record_queue_push(record_queue *q, const uint8_t *record, size_t len) {
  if (!record || len == 0) return 0;
  if (q->count == q->slots.size()) {
    if (!q->grow && q->count >= q->limit) {
      ++q->dropped;
      return 0;
    }
    widen(q);
  }
  if (len > DEVICE_EVENT_SIZE) len = DEVICE_EVENT_SIZE;
  queued_record &slot = q->slots[(q->head + q->count) % q->slots.size()];
  slot.len = static_cast<uint8_t>(len);
  std::memcpy(slot.bytes, record, len);
  ++q->count;
  return 1;
}

size_t record_queue_room(const record_queue *q) {
  if (q->grow) return SIZE_MAX;
  return q->count < q->limit ? q->limit - q->count : 0;
}

const queued_record *record_queue_front(const record_queue *q) {
  return q->count ? &q->slots[q->head] : nullptr;
}

const queued_record *record_queue_at(const record_queue *q, size_t i) {
  return i < q->count ? &q->slots[(q->head + i) % q->slots.size()] : nullptr;
}

void record_queue_pop(record_queue *q) {
  if (!q->count) return;
  q->head = (q->head + 1) % q->slots.size();
  --q->count;
}

size_t record_queue_clear(record_queue *q) {
  size_t n = q->count;
  q->head = 0;
  q->count = 0;
  return n;
}
