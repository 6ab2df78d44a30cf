// Host names for the rows of new addresses, and the addresses of the host
// names that SOCKS requests and proxy URLs name.
#pragma once
#include <cstddef>
#include <cstdint>

#include "base/ip_address.h"

// Host name of an address from a reverse lookup, cleaned as below; 1 found.
int reverse_lookup(const ip_address &address, char *dest, size_t capacity);
// The character rules reverse_lookup applies to a found name: over its
// first 100 characters (and no further than capacity), up to a NUL, line
// end or space, '"' becomes '`' and '|' becomes '!'.
void clean_host_name(char *name, size_t capacity);
// The address of a host name, or of a dotted text; 1 found. A name that
// cannot be resolved is logged. Names resolve to IPv4 (SOCKS4 and the
// proxy URLs' hosts are IPv4), given in the mapped form.
int resolve_host(const char *name, ip_address *address);
