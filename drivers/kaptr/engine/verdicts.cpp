// The verdict table: open addressing over (kind, six address bytes), with
// the same deletion by shifting back as the connection table.
//
// An address record carries IPv4 as four octets and two zero bytes, a MAC
// as six bytes; a workstation record with either of the last two bytes set
// is taken as a MAC. Sites are blocked by IPv4 only.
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

struct verdict_slot {
  uint8_t kind;
  uint8_t address[6];
  uint16_t level;
};

std::vector<verdict_slot> slots;
uint64_t slot_mask = 0;
uint64_t seed = 0;
size_t capacity = 0, used = 0;

uint64_t key_of(uint8_t kind, const uint8_t address[6]) {
  uint64_t k = kind;
  for (int i = 0; i < 6; ++i) k = (k << 8) | address[i];
  return k;
}

uint64_t home_of(uint64_t key) { return table_hash(key, 0, seed) & slot_mask; }

// The slot holding the key, or the empty slot that ends its run.
uint64_t probe(uint64_t key) {
  uint64_t i = home_of(key);
  while (slots[i].kind != KEY_EMPTY && key_of(slots[i].kind, slots[i].address) != key)
    i = (i + 1) & slot_mask;
  return i;
}

void slot_remove(uint64_t i) {
  slots[i] = verdict_slot{};
  uint64_t j = i;
  for (;;) {
    j = (j + 1) & slot_mask;
    if (slots[j].kind == KEY_EMPTY) return;
    const uint64_t k = home_of(key_of(slots[j].kind, slots[j].address));
    const bool stays = i <= j ? (i < k && k <= j) : (i < k || k <= j);
    if (stays) continue;
    slots[i] = slots[j];
    slots[j] = verdict_slot{};
    i = j;
  }
}

int put(uint8_t kind, const uint8_t address[6], uint16_t level) {
  const uint64_t key = key_of(kind, address);
  const uint64_t i = probe(key);
  if (slots[i].kind == KEY_EMPTY) {
    if (used >= capacity) return -1;
    ++used;
    slots[i].kind = kind;
    std::memcpy(slots[i].address, address, 6);
  }
  slots[i].level = level;
  return 1;
}

void drop(uint8_t kind, const uint8_t address[6]) {
  const uint64_t i = probe(key_of(kind, address));
  if (slots[i].kind == KEY_EMPTY) return;
  slot_remove(i);
  --used;
}

// The level stored for the key; 0 when there is none.
uint16_t level_of(uint8_t kind, const uint8_t address[6]) {
  if (used == 0) return 0;
  const uint64_t i = probe(key_of(kind, address));
  return slots[i].kind == KEY_EMPTY ? 0 : slots[i].level;
}

uint16_t site_level(const uint8_t ip[4]) {
  const uint8_t address[6] = {ip[0], ip[1], ip[2], ip[3], 0, 0};
  return level_of(KEY_SITE, address);
}

uint8_t client_kind(const uint8_t address[6]) {
  return (address[4] | address[5]) ? KEY_CLIENT_MAC : KEY_CLIENT_IP;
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
  uint8_t address[6];
  std::memcpy(address, record->address, 6);
  switch (record->code) {
    case DEV_SITE_BLOCK:
      // The record itself means "block"; the level only says how strictly.
      address[4] = address[5] = 0;
      return put(KEY_SITE, address, record->value ? record->value : 1);
    case DEV_SITE_OPEN:
      address[4] = address[5] = 0;
      drop(KEY_SITE, address);
      return 1;
    case DEV_CLIENT_RESTRICT:
      if (record->value == 0) {
        drop(client_kind(address), address);
        return 1;
      }
      return put(client_kind(address), address, record->value);
    case DEV_CLIENT_OPEN:
      drop(client_kind(address), address);
      return 1;
    default:
      return 0;
  }
}

uint16_t verdict_for(const uint8_t client_ip[4], const uint8_t client_mac[6],
                     const uint8_t site_ip[4], const uint8_t *also_site) {
  if (used == 0) return KAPTR_PASSED;
  if (site_level(site_ip) || (also_site && site_level(also_site))) return KAPTR_BLOCKED_SITE;
  const uint8_t ip_key[6] = {client_ip[0], client_ip[1], client_ip[2], client_ip[3], 0, 0};
  uint16_t level = level_of(KEY_CLIENT_IP, ip_key);
  // A MAC ending in two zero bytes cannot be told from an IPv4 record.
  if (client_mac[4] | client_mac[5]) level |= level_of(KEY_CLIENT_MAC, client_mac);
  if (level & LEVEL_RESTRICTED) return KAPTR_BLOCKED_CLIENT;
  if (level & LEVEL_LOGIN) return KAPTR_LOGIN_REQUIRED;
  return KAPTR_PASSED;
}
