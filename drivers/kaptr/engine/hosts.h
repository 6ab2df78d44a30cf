// The host name of each access: the one it carried, else the one its
// workstation's DNS answer gave for the server's address; sent to the
// monitor as a host record just before the access record, and checked
// against the blocked names.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/ip_address.h"
#include "wire/frame.h"

struct host_counts {
  uint64_t carried;      // host records of names accesses carried
  uint64_t from_dns;     // host records of names taken from DNS answers
  uint64_t bad;          // carried names that were no host names
  uint64_t too_long;     // names longer than a host record carries
  uint64_t dns_answers;  // DNS answers that gave addresses
  uint64_t dns_bad;      // DNS responses that did not parse
  uint64_t dns_size;     // entries in the table of resolved names
  uint64_t dns_evicted;  // live entries that gave way
  uint64_t blocked;      // accesses blocked by their name
  uint64_t patterns;     // blocked names and patterns held
};

// 1 started, 0 the table could not be allocated.
// send_records: host records go out (else names are only checked).
int hosts_start(size_t dns_entries, size_t patterns, bool send_records);
void hosts_stop();

// A UDP datagram from port 53: a DNS answer to the workstation it goes to.
void hosts_dns_datagram(const frame_view *f, int64_t now_us);

// An access about to be recorded: its name (carried: as the access carried
// it, with a port or not; empty: none) or, without one, the name the
// workstation resolved for named_server (the server, or the destination
// behind a proxy). Sends the host record when there is a name, and says
// whether the name is blocked.
bool hosts_access(const ip_address &client, const ip_address &named_server,
                  std::string_view carried, int64_t now_us);

const host_counts *hosts_statistics();
