// The names workstations resolved: (workstation, server address) -> the
// name the workstation's DNS answer gave for that address, until the
// answer's TTL runs out. A fixed number of entries; when all are taken the
// oldest written gives way.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/ip_address.h"

constexpr uint32_t DNS_TTL_MIN_S = 5, DNS_TTL_MAX_S = 86400;
constexpr size_t DNS_NAME_KEPT = 203;  // the longest name a host record carries

struct dns_names_counts {
  uint64_t stored;   // entries written (new or renewed)
  uint64_t evicted;  // live entries that gave way to a new one
};

// capacity entries (0: none kept). 1 allocated, 0 not.
int dns_names_start(size_t capacity);
void dns_names_stop();

// The name for (client, server) from now on for ttl_s seconds (clamped to
// DNS_TTL_MIN_S .. DNS_TTL_MAX_S). A name longer than DNS_NAME_KEPT is not
// kept. A newer answer replaces the name.
void dns_names_put(const ip_address &client, const ip_address &server, std::string_view name,
                   uint32_t ttl_s, int64_t now_us);
// The live name for (client, server); empty when there is none.
std::string_view dns_names_find(const ip_address &client, const ip_address &server,
                                int64_t now_us);

size_t dns_names_size();  // live or not, the entries held
const dns_names_counts *dns_names_statistics();
