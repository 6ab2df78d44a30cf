// DNS responses (RFC 1035 4.1) as a workstation receives them: the
// addresses its question's name resolves to, through the answer's CNAME
// chain, each with its TTL.
#pragma once
#include <cstddef>
#include <cstdint>

#include "apps/host_names.h"

constexpr size_t DNS_ADDRESSES_MAX = 32;  // more in one answer are passed over
constexpr size_t DNS_CHAIN_MAX = 8;       // CNAMEs followed from the question's name

struct dns_address {
  bool v6 = false;
  uint8_t bytes[16] = {};  // four for A
  uint32_t ttl = 0;        // seconds, as sent
};

struct dns_answer {
  char name[HOST_TEXT_SIZE] = {};  // the question's name, lower case, no trailing dot
  size_t name_len = 0;
  dns_address addresses[DNS_ADDRESSES_MAX];
  size_t count = 0;
};

enum dns_result {
  DNS_ADDRESSES = 1,  // *out holds the question's name and at least one address
  DNS_NOTHING = 0,    // a response, but no address for its name (an error code, no A/AAAA)
  DNS_BAD = -1,       // not a DNS response, or malformed
};

// One DNS message of len bytes. Names may be compressed: a pointer must
// point before itself, so no chain of them can loop, and a name is at most
// 255 bytes. The records of a response marked truncated (TC) are read as
// far as they are whole; in any other response a record that runs past the
// end makes it DNS_BAD. A/AAAA records count when their owner is the
// question's name or a name the CNAMEs before them lead to from it (at
// most DNS_CHAIN_MAX); records for other names are passed over.
int parse_dns_response(const uint8_t *buf, size_t len, dns_answer *out);
