// The addresses the system gives a network interface.
#pragma once
#include <cstddef>
#include <cstdint>

struct net_ipv6_address {
  uint8_t address[16];  // first byte first
  uint8_t netmask[16];
};

// The IPv6 addresses of the interface named name, with their netmasks, at
// most room of them, in the order the system lists them (getifaddrs); how
// many. 0 also when there is no such interface.
int net_interface_ipv6(const char *name, net_ipv6_address *out, int room);
