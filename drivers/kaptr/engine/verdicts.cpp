// The verdict table: open addressing over (kind, sixteen address bytes),
// with the same deletion by shifting back as the connection table.
//
// An IPv4 address record carries four octets and two zero bytes, a MAC
// six bytes; a workstation record with either of the last two bytes set
// is taken as a MAC. IPv4 addresses are kept in the mapped form, so the
// IPv6 record of a mapped address and the IPv4 record are the same entry.
#include "engine/verdicts.h"

#include <cstring>
#include <new>
#include <random>
#include <vector>

#include "engine/engine.h"
#include "flows/table_hash.h"

namespace {

enum : uint8_t { KEY_EMPTY = 0, KEY_SITE = 1, KEY_CLIENT_IP = 2, KEY_CLIENT_MAC = 3 };

// Workstation level bits.
constexpr uint16_t LEVEL_RESTRICTED = 2;
constexpr uint16_t LEVEL_LOGIN = 1;

struct verdict_key {
  uint8_t kind;
  uint8_t address[16];  // an IP address, or a MAC and ten zero bytes
};

struct verdict_slot {
  verdict_key key;
  uint16_t level;
};

std::vector<verdict_slot> slots;
uint64_t slot_mask = 0;
uint64_t seed = 0;
size_t capacity = 0, used = 0;

bool same(const verdict_key &a, const verdict_key &b) {
  return a.kind == b.kind && std::memcmp(a.address, b.address, 16) == 0;
}

uint64_t home_of(const verdict_key &k) {
  uint64_t hi, lo;
  std::memcpy(&hi, k.address, 8);
  std::memcpy(&lo, k.address + 8, 8);
  return table_hash(hi ^ k.kind, lo, seed) & slot_mask;
}

// The slot holding the key, or the empty slot that ends its run.
uint64_t probe(const verdict_key &key) {
  uint64_t i = home_of(key);
  while (slots[i].key.kind != KEY_EMPTY && !same(slots[i].key, key)) i = (i + 1) & slot_mask;
  return i;
}

void slot_remove(uint64_t i) {
  slots[i] = verdict_slot{};
  uint64_t j = i;
  for (;;) {
    j = (j + 1) & slot_mask;
    if (slots[j].key.kind == KEY_EMPTY) return;
    const uint64_t k = home_of(slots[j].key);
    const bool stays = i <= j ? (i < k && k <= j) : (i < k || k <= j);
    if (stays) continue;
    slots[i] = slots[j];
    slots[j] = verdict_slot{};
    i = j;
  }
}

int put(const verdict_key &key, uint16_t level) {
  const uint64_t i = probe(key);
  if (slots[i].key.kind == KEY_EMPTY) {
    if (used >= capacity) return -1;
    ++used;
    slots[i].key = key;
  }
  slots[i].level = level;
  return 1;
}

void drop(const verdict_key &key) {
  const uint64_t i = probe(key);
  if (slots[i].key.kind == KEY_EMPTY) return;
  slot_remove(i);
  --used;
}

// The level stored for the key; 0 when there is none.
uint16_t level_of(const verdict_key &key) {
  const uint64_t i = probe(key);
  return slots[i].key.kind == KEY_EMPTY ? 0 : slots[i].level;
}

verdict_key ip_key(uint8_t kind, const ip_address &ip) {
  verdict_key k{kind, {}};
  std::memcpy(k.address, ip.bytes, 16);
  return k;
}

verdict_key mac_key(const uint8_t mac[6]) {
  verdict_key k{KEY_CLIENT_MAC, {}};
  std::memcpy(k.address, mac, 6);
  return k;
}

// The key an IPv4 record's six bytes name, for a site or a workstation.
verdict_key record_key(bool site, const uint8_t address[6]) {
  if (!site && (address[4] | address[5])) return mac_key(address);
  return ip_key(site ? KEY_SITE : KEY_CLIENT_IP, ip_from_v4(address));
}

// Applies code (the IPv4 form's) to key.
int apply(uint16_t code, const verdict_key &site, const verdict_key &client, uint16_t value) {
  switch (code) {
    case DEV_SITE_BLOCK:
      // The record itself means "block"; the level only says how strictly.
      return put(site, value ? value : 1);
    case DEV_SITE_OPEN:
      drop(site);
      return 1;
    case DEV_CLIENT_RESTRICT:
      if (value == 0) {
        drop(client);
        return 1;
      }
      return put(client, value);
    case DEV_CLIENT_OPEN:
      drop(client);
      return 1;
    default:
      return 0;
  }
}

}  // namespace

int verdicts_start(size_t n) {
  verdicts_stop();
  try {
    slots.assign(table_slots_for(n), verdict_slot{});
  } catch (const std::bad_alloc &) {
    verdicts_stop();
    return 0;
  }
  slot_mask = slots.size() - 1;
  capacity = n;
  std::random_device rd;
  seed = (static_cast<uint64_t>(rd()) << 32) ^ rd();
  return 1;
}

void verdicts_stop() {
  std::vector<verdict_slot>().swap(slots);
  slot_mask = 0;
  capacity = used = 0;
}

int verdict_address(const device_address *record) {
  if (slots.empty()) return 0;
  return apply(record->code, record_key(true, record->address),
               record_key(false, record->address), record->value);
}

int verdict_address6(const device_address6 *record) {
  if (slots.empty() || !device_word_is_ipv6(record->code)) return 0;
  return apply(record->code & 0xff, ip_key(KEY_SITE, record->address),
               ip_key(KEY_CLIENT_IP, record->address), record->value);
}

uint16_t verdict_for(const ip_address &client_ip, const uint8_t client_mac[6],
                     const ip_address &site_ip, const uint8_t *also_site) {
  if (used == 0) return KAPTR_PASSED;
  if (level_of(ip_key(KEY_SITE, site_ip)) ||
      (also_site && level_of(ip_key(KEY_SITE, ip_from_v4(also_site)))))
    return KAPTR_BLOCKED_SITE;
  uint16_t level = level_of(ip_key(KEY_CLIENT_IP, client_ip));
  // A MAC ending in two zero bytes cannot be told from an IPv4 record.
  if (client_mac[4] | client_mac[5]) level |= level_of(mac_key(client_mac));
  if (level & LEVEL_RESTRICTED) return KAPTR_BLOCKED_CLIENT;
  if (level & LEVEL_LOGIN) return KAPTR_LOGIN_REQUIRED;
  return KAPTR_PASSED;
}
