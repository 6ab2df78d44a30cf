// The resolved names: entries in a ring written in turn, so the one to give
// way is always the next; an by_key by key over them. A renewed entry stays
// where it is in the ring.
#include "flows/dns_names.h"

#include <cstring>
#include <new>
#include <random>
#include <unordered_map>
#include <vector>

#include "flows/table_hash.h"

namespace {

struct names_key {
  uint8_t bytes[32];  // client, then server
  bool operator==(const names_key &o) const { return std::memcmp(bytes, o.bytes, 32) == 0; }
};

uint64_t seed = 0;

struct key_hash {
  size_t operator()(const names_key &k) const {
    uint64_t w[4];
    std::memcpy(w, k.bytes, 32);
    return static_cast<size_t>(table_hash(w[0] ^ w[2], w[1] ^ table_mix(w[3]), seed));
  }
};

struct names_entry {
  names_key key;
  int64_t expires_us = 0;
  bool used = false;
  uint8_t len = 0;
  char name[DNS_NAME_KEPT];
};

std::vector<names_entry> ring;
size_t next_slot = 0;
std::unordered_map<names_key, uint32_t, key_hash> by_key;
dns_names_counts counts;

names_key key_of(const ip_address &client, const ip_address &server) {
  names_key k;
  std::memcpy(k.bytes, client.bytes, 16);
  std::memcpy(k.bytes + 16, server.bytes, 16);
  return k;
}

}  // namespace

int dns_names_start(size_t capacity) {
  dns_names_stop();
  try {
    ring.assign(capacity, names_entry{});
    by_key.reserve(capacity);
  } catch (const std::bad_alloc &) {
    dns_names_stop();
    return 0;
  }
  std::random_device rd;
  seed = (static_cast<uint64_t>(rd()) << 32) ^ rd();
  return 1;
}

void dns_names_stop() {
  std::vector<names_entry>().swap(ring);
  std::unordered_map<names_key, uint32_t, key_hash>().swap(by_key);
  next_slot = 0;
  counts = dns_names_counts{};
}

void dns_names_put(const ip_address &client, const ip_address &server, std::string_view name,
                   uint32_t ttl_s, int64_t now_us) {
  if (ring.empty() || name.empty() || name.size() > DNS_NAME_KEPT) return;
  if (ttl_s < DNS_TTL_MIN_S) ttl_s = DNS_TTL_MIN_S;
  if (ttl_s > DNS_TTL_MAX_S) ttl_s = DNS_TTL_MAX_S;
  const names_key key = key_of(client, server);
  names_entry *e = nullptr;
  const auto found = by_key.find(key);
  if (found != by_key.end()) {
    e = &ring[found->second];
  } else {
    const size_t slot = next_slot;
    next_slot = (next_slot + 1) % ring.size();
    e = &ring[slot];
    if (e->used) {
      if (e->expires_us > now_us) ++counts.evicted;
      by_key.erase(e->key);
    }
    try {
      by_key.emplace(key, static_cast<uint32_t>(slot));
    } catch (const std::bad_alloc &) {
      e->used = false;
      return;
    }
    e->key = key;
    e->used = true;
  }
  e->expires_us = now_us + static_cast<int64_t>(ttl_s) * 1000000;
  e->len = static_cast<uint8_t>(name.size());
  std::memcpy(e->name, name.data(), name.size());
  ++counts.stored;
}

std::string_view dns_names_find(const ip_address &client, const ip_address &server,
                                int64_t now_us) {
  if (by_key.empty()) return {};
  const auto found = by_key.find(key_of(client, server));
  if (found == by_key.end()) return {};
  const names_entry &e = ring[found->second];
  if (e.expires_us <= now_us) return {};
  return {e.name, e.len};
}

size_t dns_names_size() { return by_key.size(); }
const dns_names_counts *dns_names_statistics() { return &counts; }
