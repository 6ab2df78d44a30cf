// The QUIC table as the TCP one: entries in one array, an open addressing
// index (linear probing, deletion by shifting the run back), a free list.
// The index hashes the four-tuple alone, so that every datagram of a flow,
// whatever its header, finds the flow's connections; the id tells them
// apart. A four-tuple holds a few connections at most, so that nobody can
// make one probe run as long as the table.
//
// Two age lists, each least recently seen first: connections still waiting
// for their ClientHello, expired soon, and reported ones, kept as long as
// their datagrams come so that their Initials sent again are known.
#include "flows/quic_flows.h"

#include <cstring>
#include <memory>
#include <new>
#include <random>
#include <vector>

#include "flows/endpoint.h"
#include "flows/table_hash.h"

namespace {

constexpr size_t PER_FOUR_TUPLE = 4;
constexpr size_t ASSEMBLY_SHARE = 4;  // one assembly area for this many entries

struct age_list {
  uint32_t head = QUIC_NO_FLOW, tail = QUIC_NO_FLOW;
};

std::vector<quic_flow> entries;
std::vector<uint32_t> free_entries;
std::vector<uint32_t> slots;    // entry index or QUIC_NO_FLOW
std::vector<uint32_t> slot_of;  // each entry's slot
uint64_t slot_mask = 0;
uint64_t seed = 0;
age_list ages[2];  // [0] waiting for the hello, [1] reported
age_list checks;

// Assembly areas, left uninitialised so that pages come from the system
// only as areas come into use.
std::unique_ptr<quic_assembly[]> pool;
std::vector<uint32_t> free_areas;

uint64_t home_slot(uint64_t a, uint64_t b) {
  return (a < b ? table_hash(a, b, seed) : table_hash(b, a, seed)) & slot_mask;
}

uint64_t home_of(const quic_flow &f) {
  return home_slot(endpoint_key(f.client_ip, f.client_port),
                   endpoint_key(f.server_ip, f.server_port));
}

void slot_remove(uint64_t i) {
  slots[i] = QUIC_NO_FLOW;
  uint64_t j = i;
  for (;;) {
    j = (j + 1) & slot_mask;
    if (slots[j] == QUIC_NO_FLOW) return;
    const uint64_t k = home_of(entries[slots[j]]);
    const bool stays = i <= j ? (i < k && k <= j) : (i < k || k <= j);
    if (stays) continue;
    slots[i] = slots[j];
    slot_of[slots[i]] = static_cast<uint32_t>(i);
    slots[j] = QUIC_NO_FLOW;
    i = j;
  }
}

// The intrusive lists: the age lists through age_prev/age_next, the check
// list through check_prev/check_next.
template <uint32_t quic_flow::*prev, uint32_t quic_flow::*next>
void list_unlink(age_list &l, uint32_t index) {
  quic_flow &f = entries[index];
  if (f.*prev != QUIC_NO_FLOW)
    entries[f.*prev].*next = f.*next;
  else
    l.head = f.*next;
  if (f.*next != QUIC_NO_FLOW)
    entries[f.*next].*prev = f.*prev;
  else
    l.tail = f.*prev;
  f.*prev = f.*next = QUIC_NO_FLOW;
}

template <uint32_t quic_flow::*prev, uint32_t quic_flow::*next>
void list_append(age_list &l, uint32_t index) {
  quic_flow &f = entries[index];
  f.*prev = l.tail;
  f.*next = QUIC_NO_FLOW;
  if (l.tail != QUIC_NO_FLOW)
    entries[l.tail].*next = index;
  else
    l.head = index;
  l.tail = index;
}

constexpr auto age_unlink = list_unlink<&quic_flow::age_prev, &quic_flow::age_next>;
constexpr auto age_append = list_append<&quic_flow::age_prev, &quic_flow::age_next>;
constexpr auto check_unlink = list_unlink<&quic_flow::check_prev, &quic_flow::check_next>;
constexpr auto check_append = list_append<&quic_flow::check_prev, &quic_flow::check_next>;

uint32_t index_of(const quic_flow *f) { return static_cast<uint32_t>(f - entries.data()); }

void drop_assembly(quic_flow *f) {
  if (f->assembly != QUIC_NO_FLOW) free_areas.push_back(f->assembly);
  f->assembly = QUIC_NO_FLOW;
}

}  // namespace

int quic_flows_start(size_t count) {
  quic_flows_stop();
  if (count == 0 || count >= QUIC_NO_FLOW / 4) return 0;
  try {
    const uint64_t n_slots = table_slots_for(count);
    entries.assign(count, quic_flow{});
    free_entries.resize(count);
    for (size_t i = 0; i < count; ++i) free_entries[i] = static_cast<uint32_t>(count - 1 - i);
    slots.assign(n_slots, QUIC_NO_FLOW);
    slot_of.assign(count, QUIC_NO_FLOW);
    slot_mask = n_slots - 1;
    const size_t areas = (count + ASSEMBLY_SHARE - 1) / ASSEMBLY_SHARE;
    pool.reset(new quic_assembly[areas]);
    free_areas.resize(areas);
    for (size_t i = 0; i < areas; ++i) free_areas[i] = static_cast<uint32_t>(areas - 1 - i);
  } catch (const std::bad_alloc &) {
    quic_flows_stop();
    return 0;
  }
  std::random_device rd;
  seed = (static_cast<uint64_t>(rd()) << 32) ^ rd();
  ages[0] = ages[1] = checks = age_list{};
  return 1;
}

void quic_flows_stop() {
  std::vector<quic_flow>().swap(entries);
  std::vector<uint32_t>().swap(free_entries);
  std::vector<uint32_t>().swap(slots);
  std::vector<uint32_t>().swap(slot_of);
  pool.reset();
  std::vector<uint32_t>().swap(free_areas);
  slot_mask = 0;
  ages[0] = ages[1] = checks = age_list{};
}

size_t quic_flows_capacity() { return entries.size(); }

quic_flow *quic_flow_find(const ip_address &client_ip, uint16_t client_port,
                          const ip_address &server_ip, uint16_t server_port, const quic_cid *dcid) {
  if (slots.empty()) return nullptr;
  const uint64_t a = endpoint_key(client_ip, client_port), b = endpoint_key(server_ip, server_port);
  for (uint64_t i = home_slot(a, b);; i = (i + 1) & slot_mask) {
    const uint32_t index = slots[i];
    if (index == QUIC_NO_FLOW) return nullptr;
    quic_flow &f = entries[index];
    if (same_endpoint(f.client_ip, f.client_port, client_ip, client_port) &&
        same_endpoint(f.server_ip, f.server_port, server_ip, server_port) &&
        quic_cid_equal(&f.dcid, dcid))
      return &f;
  }
}

void quic_flows_between(const ip_address &src_ip, uint16_t src_port, const ip_address &dst_ip,
                        uint16_t dst_port, quic_flow_visit visit, void *context) {
  if (slots.empty()) return;
  const uint64_t a = endpoint_key(src_ip, src_port), b = endpoint_key(dst_ip, dst_port);
  // A visit may release the flow it is given, which shifts the run back:
  // the indices are collected first.
  uint32_t found[PER_FOUR_TUPLE + 1];
  bool from_client[PER_FOUR_TUPLE + 1];
  size_t n = 0;
  for (uint64_t i = home_slot(a, b); n <= PER_FOUR_TUPLE; i = (i + 1) & slot_mask) {
    const uint32_t index = slots[i];
    if (index == QUIC_NO_FLOW) break;
    const quic_flow &f = entries[index];
    const bool forward = same_endpoint(f.client_ip, f.client_port, src_ip, src_port) &&
                         same_endpoint(f.server_ip, f.server_port, dst_ip, dst_port);
    if (forward || (same_endpoint(f.client_ip, f.client_port, dst_ip, dst_port) &&
                    same_endpoint(f.server_ip, f.server_port, src_ip, src_port))) {
      found[n] = index;
      from_client[n++] = forward;
    }
  }
  for (size_t k = 0; k < n; ++k) visit(&entries[found[k]], from_client[k], context);
}

quic_flow *quic_flow_create(const ip_address &client_ip, uint16_t client_port,
                            const ip_address &server_ip, uint16_t server_port,
                            const quic_cid *dcid, int64_t now_us) {
  if (free_entries.empty()) return nullptr;
  const uint64_t a = endpoint_key(client_ip, client_port), b = endpoint_key(server_ip, server_port);
  uint64_t i = home_slot(a, b);
  size_t same = 0;
  for (; slots[i] != QUIC_NO_FLOW; i = (i + 1) & slot_mask) {
    const quic_flow &f = entries[slots[i]];
    const bool between =
        (same_endpoint(f.client_ip, f.client_port, client_ip, client_port) &&
         same_endpoint(f.server_ip, f.server_port, server_ip, server_port)) ||
        (same_endpoint(f.client_ip, f.client_port, server_ip, server_port) &&
         same_endpoint(f.server_ip, f.server_port, client_ip, client_port));
    if (between && ++same == PER_FOUR_TUPLE) return nullptr;
  }
  const uint32_t index = free_entries.back();
  free_entries.pop_back();
  quic_flow &f = entries[index];
  f = quic_flow{};
  f.client_ip = client_ip;
  f.server_ip = server_ip;
  f.client_port = client_port;
  f.server_port = server_port;
  f.dcid = *dcid;
  f.largest_pn = -1;
  f.assembly = QUIC_NO_FLOW;
  f.age_prev = f.age_next = f.check_prev = f.check_next = QUIC_NO_FLOW;
  f.last_us = now_us;
  slots[i] = index;
  slot_of[index] = static_cast<uint32_t>(i);
  age_append(ages[0], index);
  return &f;
}

void quic_flow_release(quic_flow *f) {
  const uint32_t index = index_of(f);
  drop_assembly(f);
  quic_flow_check_end(f);
  age_unlink(ages[f->age_list], index);
  slot_remove(slot_of[index]);
  slot_of[index] = QUIC_NO_FLOW;
  free_entries.push_back(index);
}

void quic_flow_touch(quic_flow *f, int64_t now_us) {
  const uint32_t index = index_of(f);
  f->last_us = now_us;
  if (ages[f->age_list].tail == index) return;
  age_unlink(ages[f->age_list], index);
  age_append(ages[f->age_list], index);
}

void quic_flow_done(quic_flow *f) {
  drop_assembly(f);
  f->reported = true;
  if (f->age_list == 1) return;
  const uint32_t index = index_of(f);
  age_unlink(ages[0], index);
  f->age_list = 1;
  age_append(ages[1], index);
}

quic_flow *quic_flow_oldest(bool reported) {
  const uint32_t head = ages[reported ? 1 : 0].head;
  return head == QUIC_NO_FLOW ? nullptr : &entries[head];
}

quic_assembly *quic_flow_assembly(quic_flow *f) {
  if (f->assembly == QUIC_NO_FLOW) {
    if (free_areas.empty()) return nullptr;
    f->assembly = free_areas.back();
    free_areas.pop_back();
    quic_assembly_clear(&pool[f->assembly]);
  }
  return &pool[f->assembly];
}

void quic_flow_check(quic_flow *f) {
  const uint32_t index = index_of(f);
  if (f->checking) check_unlink(checks, index);
  check_append(checks, index);
  f->checking = true;
}

void quic_flow_check_end(quic_flow *f) {
  if (!f->checking) return;
  check_unlink(checks, index_of(f));
  f->checking = false;
}

quic_flow *quic_flow_oldest_check() {
  return checks.head == QUIC_NO_FLOW ? nullptr : &entries[checks.head];
}
