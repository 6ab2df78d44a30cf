// Tracking entries: the key callbacks of the five caches, the pool of
// pending RADIUS logins.
#include "tracking/entries.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

radius_slot radius_slots[RADIUS_SLOTS];

idx_table *client_cache;
idx_table *site_cache;
idx_table *proxy_cache;
idx_table *user_cache;
idx_table *radius_table;

namespace {

// A user name is kept cut to the entry's buffer; keys are compared over the
// same length, or a longer name would never find the entry made for it.
constexpr size_t NAME_KEY_LENGTH = ENTRY_NAME_SIZE - 1;

// Byte order, so IPv4 addresses (all under one mapped prefix) keep the
// order among themselves they always had.
int compare_bytes(const void *key, const ip_address &address) {
  const int c = std::memcmp(key, address.bytes, sizeof address.bytes);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

}  // namespace

int compare_address_key(const void *key, const void *entry) {
  if (!entry) return 0;
  return compare_bytes(key, static_cast<const track_entry *>(entry)->address);
}

int compare_name_key(const void *key, const void *entry) {
  if (!entry) return 0;
  const auto *k = static_cast<const unsigned char *>(key);
  const auto *n = reinterpret_cast<const unsigned char *>(static_cast<const track_entry *>(entry)->name);
  for (size_t i = 0; i < NAME_KEY_LENGTH; i++) {
    if (k[i] != n[i]) return k[i] < n[i] ? -1 : 1;
    if (k[i] == 0) return 0;
  }
  return 0;
}

int compare_slot_key(const void *key, const void *slot) {
  if (!slot) return 0;
  return compare_bytes(key, static_cast<const radius_slot *>(slot)->address);
}

void *create_address_entry(const void *key) {
  auto *e = static_cast<track_entry *>(std::calloc(1, sizeof(track_entry)));
  if (!e) return nullptr;
  std::memcpy(&e->address, key, sizeof e->address);
  return e;
}

void *create_user_entry(const void *key) {
  auto *e = static_cast<track_entry *>(std::calloc(1, sizeof(track_entry)));
  if (!e) return nullptr;
  const char *name = static_cast<const char *>(key);
  size_t n = strnlen(name, NAME_KEY_LENGTH);
  std::memcpy(e->name, name, n);
  e->name[n] = 0;
  return e;
}

int free_entry(void *entry) {
  if (!entry) return 1;
  // Cleared before it is released, so no user name or address outlives the
  // entry in freed memory. Links to it must be cleared by whoever frees it.
  std::memset(entry, 0, sizeof(track_entry));
  std::free(entry);
  return 1;
}

void *take_radius_slot(const void *key) {
  for (auto &slot : radius_slots) {
    if (slot.in_use == 0) {
      slot.in_use = 1;
      std::memcpy(&slot.address, key, sizeof slot.address);
      return &slot;
    }
  }
  return nullptr;
}

int release_radius_slot(void *slot) {
  if (slot) static_cast<radius_slot *>(slot)->in_use = 0;
  return 1;
}

void reset_radius_slots() {
  for (auto &slot : radius_slots) slot.in_use = 0;
}
