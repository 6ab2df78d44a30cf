// The connection table: entries in one array, found through an open
// addressing index (linear probing, deletion by shifting the run back, so
// no tombstones build up), a free list, and the recency list the idle
// timeout walks from its oldest end.
#include "flows/connections.h"

#include <cstring>
#include <memory>
#include <new>
#include <random>
#include <vector>

#include "flows/endpoint.h"
#include "flows/table_hash.h"

namespace {

std::vector<connection> entries;
std::vector<uint32_t> free_entries;  // a stack of unused entry indices
std::vector<uint32_t> slots;         // entry index or NO_ENTRY
std::vector<uint32_t> slot_of;       // each entry's slot
uint64_t slot_mask = 0;
uint64_t seed = 0;
// Recency lists: [0] half-open (no data, no completed handshake), [1] open.
uint32_t lru_head[2] = {NO_ENTRY, NO_ENTRY}, lru_tail[2] = {NO_ENTRY, NO_ENTRY};

// How many entries each client address holds: open addressing keyed by
// the address, sized for one address per entry.
struct source_slot {
  client_key key;
  uint32_t count;  // 0: free
};
std::vector<source_slot> sources;
uint64_t source_mask = 0;
uint32_t hole_head = NO_ENTRY, hole_tail = NO_ENTRY;

// Buffer i at i * buffer_size; left uninitialised so that pages are only
// taken from the system as buffers come into use.
std::unique_ptr<uint8_t[]> pool;
std::vector<uint32_t> free_buffers;
size_t buffer_size = 0;

// The same for both directions of a connection.
uint64_t home_slot(uint64_t a, uint64_t b) {
  return (a < b ? table_hash(a, b, seed) : table_hash(b, a, seed)) & slot_mask;
}

uint64_t home_of(const connection &c) {
  return home_slot(endpoint_key(c.client_ip, c.client_port),
                   endpoint_key(c.server_ip, c.server_port));
}

// Empties slot i and moves up the entries behind it whose probe run
// crossed it, so every entry stays reachable from its home slot.
void slot_remove(uint64_t i) {
  slots[i] = NO_ENTRY;
  uint64_t j = i;
  for (;;) {
    j = (j + 1) & slot_mask;
    if (slots[j] == NO_ENTRY) return;
    const uint64_t k = home_of(entries[slots[j]]);
    // The entry at j may stay when its home lies cyclically in (i, j].
    const bool stays = i <= j ? (i < k && k <= j) : (i < k || k <= j);
    if (stays) continue;
    slots[i] = slots[j];
    slot_of[slots[i]] = static_cast<uint32_t>(i);
    slots[j] = NO_ENTRY;
    i = j;
  }
}

int list_of(const connection &c) { return c.half_open ? 0 : 1; }

void lru_unlink(uint32_t index) {
  connection &c = entries[index];
  const int l = list_of(c);
  if (c.lru_prev != NO_ENTRY)
    entries[c.lru_prev].lru_next = c.lru_next;
  else if (lru_head[l] == index)
    lru_head[l] = c.lru_next;
  if (c.lru_next != NO_ENTRY)
    entries[c.lru_next].lru_prev = c.lru_prev;
  else if (lru_tail[l] == index)
    lru_tail[l] = c.lru_prev;
  c.lru_prev = c.lru_next = NO_ENTRY;
}

void lru_append(uint32_t index) {
  connection &c = entries[index];
  const int l = list_of(c);
  c.lru_prev = lru_tail[l];
  c.lru_next = NO_ENTRY;
  if (lru_tail[l] != NO_ENTRY)
    entries[lru_tail[l]].lru_next = index;
  else
    lru_head[l] = index;
  lru_tail[l] = index;
}

bool on_lru(uint32_t index) {
  const connection &c = entries[index];
  return c.lru_prev != NO_ENTRY || lru_head[list_of(c)] == index;
}

bool same_key(const client_key &a, const client_key &b) {
  return a.value == b.value && a.ipv6 == b.ipv6;
}

uint64_t source_home(const client_key &k) {
  return table_hash(k.value, k.ipv6 ? 0x5ca1ab1f : 0x5ca1ab1e, seed) & source_mask;
}

// The slot of the client, or the free slot where it would go.
uint64_t source_find(const client_key &k) {
  uint64_t i = source_home(k);
  while (sources[i].count != 0 && !same_key(sources[i].key, k)) i = (i + 1) & source_mask;
  return i;
}

void source_add(const ip_address &ip) {
  const client_key k = client_key_of(ip);
  source_slot &s = sources[source_find(k)];
  s.key = k;
  ++s.count;
}

// One entry fewer; a count that reaches 0 frees its slot, and the slots
// after it whose probe run crossed it move back.
void source_remove(const ip_address &ip) {
  uint64_t i = source_find(client_key_of(ip));
  if (sources[i].count == 0 || --sources[i].count > 0) return;
  uint64_t j = i;
  for (;;) {
    j = (j + 1) & source_mask;
    if (sources[j].count == 0) return;
    const uint64_t k = source_home(sources[j].key);
    const bool stays = i <= j ? (i < k && k <= j) : (i < k || k <= j);
    if (stays) continue;
    sources[i] = sources[j];
    sources[j].count = 0;
    i = j;
  }
}

}  // namespace

int connections_start(size_t count, size_t buffer_bytes, size_t memory, size_t hold_memory) {
  connections_stop();
  if (count == 0 || count >= NO_ENTRY / 4 || !hold_start(hold_memory)) return 0;
  try {
    const uint64_t n_slots = table_slots_for(count);
    entries.assign(count, connection{});
    free_entries.resize(count);
    // Handed out from the low indices first.
    for (size_t i = 0; i < count; ++i) free_entries[i] = static_cast<uint32_t>(count - 1 - i);
    slots.assign(n_slots, NO_ENTRY);
    slot_of.assign(count, NO_ENTRY);
    slot_mask = n_slots - 1;
    sources.assign(n_slots, source_slot{});
    source_mask = n_slots - 1;

    buffer_size = buffer_bytes;
    size_t n_buffers = buffer_bytes ? memory / buffer_bytes : 0;
    if (n_buffers > count) n_buffers = count;
    pool.reset(new uint8_t[n_buffers * buffer_bytes]);
    free_buffers.resize(n_buffers);
    for (size_t i = 0; i < n_buffers; ++i) free_buffers[i] = static_cast<uint32_t>(n_buffers - 1 - i);
  } catch (const std::bad_alloc &) {
    connections_stop();
    return 0;
  }
  std::random_device rd;
  seed = (static_cast<uint64_t>(rd()) << 32) ^ rd();
  lru_head[0] = lru_head[1] = lru_tail[0] = lru_tail[1] = NO_ENTRY;
  hole_head = hole_tail = NO_ENTRY;
  return 1;
}

void connections_stop() {
  hold_stop();
  std::vector<connection>().swap(entries);
  std::vector<uint32_t>().swap(free_entries);
  std::vector<uint32_t>().swap(slots);
  std::vector<uint32_t>().swap(slot_of);
  pool.reset();
  std::vector<uint32_t>().swap(free_buffers);
  std::vector<source_slot>().swap(sources);
  slot_mask = source_mask = 0;
  buffer_size = 0;
  lru_head[0] = lru_head[1] = lru_tail[0] = lru_tail[1] = NO_ENTRY;
  hole_head = hole_tail = NO_ENTRY;
}

connection *connection_find(const ip_address &src_ip, uint16_t src_port,
                            const ip_address &dst_ip, uint16_t dst_port, bool *from_client) {
  if (slots.empty()) return nullptr;
  const uint64_t a = endpoint_key(src_ip, src_port), b = endpoint_key(dst_ip, dst_port);
  for (uint64_t i = home_slot(a, b);; i = (i + 1) & slot_mask) {
    const uint32_t index = slots[i];
    if (index == NO_ENTRY) return nullptr;
    connection &c = entries[index];
    if (same_endpoint(c.client_ip, c.client_port, src_ip, src_port) &&
        same_endpoint(c.server_ip, c.server_port, dst_ip, dst_port)) {
      *from_client = true;
      return &c;
    }
    if (same_endpoint(c.client_ip, c.client_port, dst_ip, dst_port) &&
        same_endpoint(c.server_ip, c.server_port, src_ip, src_port)) {
      *from_client = false;
      return &c;
    }
  }
}

connection *connection_create(const ip_address &client_ip, uint16_t client_port,
                              const ip_address &server_ip, uint16_t server_port, int64_t now_us) {
  if (free_entries.empty()) return nullptr;
  const uint32_t index = free_entries.back();
  free_entries.pop_back();
  connection &c = entries[index];
  c = connection{};
  c.client_ip = client_ip;
  c.server_ip = server_ip;
  c.client_port = client_port;
  c.server_port = server_port;
  c.classify_port = server_port;
  c.kind = APP_UNKNOWN;
  c.parsing = true;
  c.buffer = NO_ENTRY;
  c.lru_prev = c.lru_next = c.check_prev = c.check_next = NO_ENTRY;
  c.hole_prev = c.hole_next = NO_ENTRY;
  c.last_us = now_us;
  c.half_open = true;
  source_add(client_ip);

  uint64_t i = home_of(c);
  while (slots[i] != NO_ENTRY) i = (i + 1) & slot_mask;
  slots[i] = index;
  slot_of[index] = static_cast<uint32_t>(i);
  lru_append(index);
  return &c;
}

void connection_release(connection *c) {
  const uint32_t index = connection_index(c);
  connection_drop_buffer(c);
  hold_clear(&c->held);
  connection_hole_closed(c);
  if (on_lru(index)) lru_unlink(index);
  source_remove(c->client_ip);
  slot_remove(slot_of[index]);
  slot_of[index] = NO_ENTRY;
  free_entries.push_back(index);
}

void connection_touch(connection *c, int64_t now_us) {
  const uint32_t index = connection_index(c);
  c->last_us = now_us;
  if (lru_tail[list_of(*c)] == index) return;
  if (on_lru(index)) lru_unlink(index);
  lru_append(index);
}

void connection_opened(connection *c) {
  if (!c->half_open) return;
  const uint32_t index = connection_index(c);
  const bool listed = on_lru(index);
  if (listed) lru_unlink(index);
  c->half_open = false;
  if (listed) lru_append(index);
}

connection *connection_oldest_half_open() {
  return lru_head[0] == NO_ENTRY ? nullptr : &entries[lru_head[0]];
}

size_t connections_in_use() { return entries.size() - free_entries.size(); }
size_t connections_capacity() { return entries.size(); }

uint32_t connection_source_count(const ip_address &ip) {
  if (sources.empty()) return 0;
  return sources[source_find(client_key_of(ip))].count;
}

void connection_retire(connection *c) {
  const uint32_t index = connection_index(c);
  if (on_lru(index)) lru_unlink(index);
}

void connection_hole_opened(connection *c) {
  connection_hole_closed(c);
  const uint32_t index = connection_index(c);
  c->hole_prev = hole_tail;
  c->hole_next = NO_ENTRY;
  if (hole_tail != NO_ENTRY)
    entries[hole_tail].hole_next = index;
  else
    hole_head = index;
  hole_tail = index;
  c->on_holes = true;
}

void connection_hole_closed(connection *c) {
  if (!c->on_holes) return;
  if (c->hole_prev != NO_ENTRY)
    entries[c->hole_prev].hole_next = c->hole_next;
  else
    hole_head = c->hole_next;
  if (c->hole_next != NO_ENTRY)
    entries[c->hole_next].hole_prev = c->hole_prev;
  else
    hole_tail = c->hole_prev;
  c->hole_prev = c->hole_next = NO_ENTRY;
  c->on_holes = false;
}

connection *connection_oldest_hole() {
  return hole_head == NO_ENTRY ? nullptr : &entries[hole_head];
}

connection *connection_oldest() {
  return lru_head[1] == NO_ENTRY ? nullptr : &entries[lru_head[1]];
}

connection *connection_at(uint32_t index) {
  return index < entries.size() ? &entries[index] : nullptr;
}

uint32_t connection_index(const connection *c) { return static_cast<uint32_t>(c - entries.data()); }

size_t connection_buffer_size() { return buffer_size; }

uint8_t *connection_buffer(connection *c) {
  if (c->buffer == NO_ENTRY) {
    if (free_buffers.empty()) return nullptr;
    c->buffer = free_buffers.back();
    free_buffers.pop_back();
    c->buffered = 0;
  }
  return pool.get() + static_cast<size_t>(c->buffer) * buffer_size;
}

void connection_drop_buffer(connection *c) {
  if (c->buffer != NO_ENTRY) free_buffers.push_back(c->buffer);
  c->buffer = NO_ENTRY;
  c->buffered = 0;
}
