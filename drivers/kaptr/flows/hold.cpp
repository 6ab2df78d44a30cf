// The holding area's pool: blocks of BLOCK bytes, a free stack, and for
// each block its run's sequence number, length and the next block of its
// list. A run longer than a block takes several blocks, one after another.
#include "flows/hold.h"

#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace {

constexpr size_t BLOCK = 1024;
constexpr uint32_t NONE = 0xffffffffu;

struct block_info {
  uint32_t seq;
  uint32_t len;
  uint32_t next;
};

std::unique_ptr<uint8_t[]> pool;  // left uninitialised: pages come as blocks are used
std::vector<block_info> blocks;
std::vector<uint32_t> free_blocks;
size_t in_use = 0, peak = 0;

// Sequence numbers compared across the wrap.
bool before(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) < 0; }

uint8_t *data_of(uint32_t b) { return pool.get() + static_cast<size_t>(b) * BLOCK; }

// A new block holding [seq, seq + len), len <= BLOCK, linked after prev
// (or at the head); NONE when the pool is empty.
uint32_t link_new(hold_list *list, uint32_t prev, uint32_t seq, const uint8_t *data, size_t len) {
  if (free_blocks.empty()) return NONE;
  const uint32_t b = free_blocks.back();
  free_blocks.pop_back();
  std::memcpy(data_of(b), data, len);
  blocks[b].seq = seq;
  blocks[b].len = static_cast<uint32_t>(len);
  uint32_t &link = prev == NONE ? list->head : blocks[prev].next;
  blocks[b].next = link;
  link = b;
  list->bytes += static_cast<uint32_t>(len);
  in_use += len;
  if (in_use > peak) peak = in_use;
  return b;
}

}  // namespace

int hold_start(size_t memory) {
  hold_stop();
  const size_t n = memory / BLOCK;
  if (n >= NONE) return 0;
  try {
    pool.reset(new uint8_t[n * BLOCK]);
    blocks.assign(n, block_info{});
    free_blocks.resize(n);
    for (size_t i = 0; i < n; ++i) free_blocks[i] = static_cast<uint32_t>(n - 1 - i);
  } catch (const std::bad_alloc &) {
    hold_stop();
    return 0;
  }
  return 1;
}

void hold_stop() {
  pool.reset();
  std::vector<block_info>().swap(blocks);
  std::vector<uint32_t>().swap(free_blocks);
  in_use = peak = 0;
}

int hold_insert(hold_list *list, uint32_t next, uint32_t seq, const uint8_t *data, size_t len,
                size_t cap) {
  // Bytes at or before next were read already: the first copy won.
  if (!before(next, seq + static_cast<uint32_t>(len))) return HOLD_KEPT;
  if (before(seq, next)) {
    const uint32_t cut = next - seq;
    seq = next;
    data += cut;
    len -= cut;
  }
  const uint32_t end = seq + static_cast<uint32_t>(len);
  uint32_t prev = NONE, it = list->head;
  while (before(seq, end)) {
    // Past the runs that end at or before seq.
    while (it != NONE && !before(seq, blocks[it].seq + blocks[it].len)) {
      prev = it;
      it = blocks[it].next;
    }
    if (it != NONE && !before(seq, blocks[it].seq)) {
      // seq lies inside a held run: those bytes are held already.
      const uint32_t skip = blocks[it].seq + blocks[it].len - seq;
      if (!before(seq + skip, end)) break;
      data += skip;
      seq += skip;
      continue;
    }
    // A hole in what is held, up to the next run or the end.
    const uint32_t upto = it != NONE && before(blocks[it].seq, end) ? blocks[it].seq : end;
    while (before(seq, upto)) {
      size_t n = upto - seq;
      // Small segments that follow each other share a block.
      const bool append = prev != NONE && blocks[prev].seq + blocks[prev].len == seq &&
                          blocks[prev].len < BLOCK;
      const size_t room = append ? BLOCK - blocks[prev].len : BLOCK;
      if (n > room) n = room;
      if (list->bytes + n > cap) return HOLD_FULL;
      if (append) {
        std::memcpy(data_of(prev) + blocks[prev].len, data, n);
        blocks[prev].len += static_cast<uint32_t>(n);
        list->bytes += static_cast<uint32_t>(n);
        in_use += n;
        if (in_use > peak) peak = in_use;
        seq += static_cast<uint32_t>(n);
        data += n;
        continue;
      }
      const uint32_t b = link_new(list, prev, seq, data, n);
      if (b == NONE) return HOLD_FULL;
      prev = b;
      seq += static_cast<uint32_t>(n);
      data += n;
    }
  }
  return HOLD_KEPT;
}

bool hold_front(const hold_list *list, uint32_t *seq, const uint8_t **data, size_t *len) {
  if (list->head == NONE) return false;
  const block_info &b = blocks[list->head];
  *seq = b.seq;
  *data = data_of(list->head);
  *len = b.len;
  return true;
}

void hold_pop(hold_list *list) {
  const uint32_t b = list->head;
  if (b == NONE) return;
  list->head = blocks[b].next;
  list->bytes -= blocks[b].len;
  in_use -= blocks[b].len;
  free_blocks.push_back(b);
}

void hold_clear(hold_list *list) {
  while (list->head != NONE) hold_pop(list);
  list->bytes = 0;
}

size_t hold_in_use() { return in_use; }
size_t hold_peak() { return peak; }
