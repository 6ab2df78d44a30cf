// Interface addresses through getifaddrs.
#include "platform/interfaces.h"

#include <ifaddrs.h>
#include <netinet/in.h>

#include <cstring>

int net_interface_ipv6(const char *name, net_ipv6_address *out, int room) {
  if (!name || !out || room <= 0) return 0;
  ifaddrs *list = nullptr;
  if (getifaddrs(&list) != 0) return 0;
  int count = 0;
  for (ifaddrs *i = list; i && count < room; i = i->ifa_next) {
    if (!i->ifa_name || std::strcmp(i->ifa_name, name) != 0) continue;
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET6 || !i->ifa_netmask) continue;
    const auto *a = reinterpret_cast<const sockaddr_in6 *>(i->ifa_addr);
    const auto *m = reinterpret_cast<const sockaddr_in6 *>(i->ifa_netmask);
    std::memcpy(out[count].address, &a->sin6_addr, 16);
    std::memcpy(out[count].netmask, &m->sin6_addr, 16);
    ++count;
  }
  freeifaddrs(list);
  return count;
}
