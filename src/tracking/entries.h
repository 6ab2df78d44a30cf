// Tracking entries (workstations, sites, proxies, users), the record that
// carries one access, pending RADIUS logins, and the five caches.
#pragma once
#include <cstddef>
#include <cstdint>

#include "base/address_text.h"
#include "base/ip_address.h"

struct idx_table;

// Entry kinds (track_entry::type).
enum : int32_t {
  ENTRY_WORKSTATION = 1,
  ENTRY_SITE = 2,
  ENTRY_CONSOLE_USER = 4,  // also a workstation with a logged-in user
  ENTRY_PROXY = 5,         // also a workstation that is a proxy
  ENTRY_RADIUS_USER = 6,
  ENTRY_FORCED_OUT = 7,
};

// track_entry::flags
enum : int32_t {
  FLAG_RESTRICTED = 0x08,
  FLAG_OPEN = 0x10,
  FLAG_NOMON = 0x20,
  FLAG_FORCELOG = 0x40,
};

constexpr size_t ENTRY_NAME_SIZE = 68;
constexpr size_t NEWS_GROUP_SIZE = 152;

struct track_entry {
  int32_t type;
  ip_address address;  // IPv4 in its mapped form
  uint8_t mac[6];
  int32_t id;  // row id; 0 or below: not known yet (-1 none, -2 external)
  int32_t flags;
  char name[ENTRY_NAME_SIZE];
  track_entry *user;
  int32_t hits;
  int32_t blocked;
  int32_t level;  // driver level: 2 restricted, 1 login required
  int32_t last_seen;
  char news_group[NEWS_GROUP_SIZE];
  int32_t first_seen;
  int32_t socks_pending;
  ip_address socks_address;
  int32_t socks_port;
  // The SOCKS server the connect was sent to: only an access through it
  // takes the connect's destination. 0.0.0.0 (or ::): not known, the next
  // access takes it.
  ip_address socks_server;
};

constexpr size_t ACCESS_TEXT_SIZE = 184;

// A host name the driver reports and its terminator (DEV_HOST_NAME_MAX + 1).
constexpr size_t ACCESS_HOST_NAME_SIZE = 204;

struct access_request {
  int16_t type;
  int16_t status;  // 21: passed; anything else: blocked by the driver
  int32_t port;
  track_entry *client;
  track_entry *site;
  track_entry *proxy;  // null without a proxy
  char text[ACCESS_TEXT_SIZE];
  int32_t page_id;
  // The host name the driver reported for the access ('H' record), empty
  // when it sent none; host_source is DEV_HOST_CARRIED or DEV_HOST_FROM_DNS.
  char host_name[ACCESS_HOST_NAME_SIZE];
  int16_t host_source;
  int32_t host_id;  // its Hosts row (0: none, or made with the pass's end)
};

constexpr int ACCESS_PASSED = 21;

constexpr size_t RADIUS_NAME_SIZE = 100;
constexpr int RADIUS_SLOTS = 100;

struct radius_slot {
  ip_address address;
  char user_name[RADIUS_NAME_SIZE];
  int32_t in_use;
};

extern radius_slot radius_slots[RADIUS_SLOTS];

extern idx_table *client_cache;
extern idx_table *site_cache;
extern idx_table *proxy_cache;
extern idx_table *user_cache;
extern idx_table *radius_table;

constexpr int CLIENT_CACHE_SIZE = 8000;
constexpr int SITE_CACHE_SIZE = 10000;
constexpr int PROXY_CACHE_SIZE = 3000;
constexpr int USER_CACHE_SIZE = 8000;
constexpr int RADIUS_TABLE_SIZE = 100;

// The address tables are keyed by a const ip_address *.
int compare_address_key(const void *key, const void *entry);
int compare_name_key(const void *key, const void *entry);
int compare_slot_key(const void *key, const void *slot);
void *create_address_entry(const void *key);
void *create_user_entry(const void *key);
int free_entry(void *entry);
void *take_radius_slot(const void *key);
int release_radius_slot(void *slot);
void reset_radius_slots();
