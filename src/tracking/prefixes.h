// The IPv6 prefixes of the local network: an IPv6 workstation inside one
// of them is local, as an IPv4 one inside the local masks is.
#pragma once
#include <cstddef>
#include <string>
#include <vector>

#include "base/ip_address.h"

struct ip_prefix {
  ip_address address;  // the bits past length are zero
  int length;          // 0-128
};

// One prefix text, "2001:db8:1::/48", blanks around it allowed; the
// address's bits past the length are cleared. 1 read, 0 not (prefix
// untouched). An IPv4(-mapped) address is no IPv6 prefix.
int parse_ip_prefix(const char *text, size_t length, ip_prefix *prefix);

// A list of prefixes separated by commas, as the IPv6Prefixes value holds
// it. The good ones go to *prefixes; each text that is no prefix goes to
// *bad as it was written (blanks trimmed); empty items are skipped.
void parse_ip_prefix_list(const char *text, std::vector<ip_prefix> *prefixes,
                          std::vector<std::string> *bad);

// The prefix an address and its netmask (sixteen bytes) make; the length
// counts the netmask's leading one bits.
ip_prefix prefix_of_netmask(const ip_address &address, const ip_address &netmask);

int prefix_contains(const ip_prefix &prefix, const ip_address &address);

// The local prefixes (set at start-up, empty until then: no IPv6
// workstation is local).
void set_local_ipv6_prefixes(const std::vector<ip_prefix> &prefixes);
const std::vector<ip_prefix> &local_ipv6_prefixes();
int is_local_ipv6(const ip_address &address);
