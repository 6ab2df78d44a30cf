// Name resolution. Starting and releasing the sockets library is only
// bookkeeping on Linux: nothing has to be loaded.
#include "platform/sockets.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>

namespace {
std::atomic<int> start_count{0};
}

int sockets_start() {
  start_count++;
  return 1;
}

void sockets_stop() {
  int n = start_count.load();
  while (n > 0 && !start_count.compare_exchange_weak(n, n - 1)) {
  }
}

int net_reverse_lookup(const uint8_t address[4], char *out, size_t capacity) {
  if (!out || capacity == 0) return 0;
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  std::memcpy(&sin.sin_addr, address, 4);
  char host[NI_MAXHOST];
  if (getnameinfo(reinterpret_cast<const sockaddr *>(&sin), sizeof sin, host, sizeof host,
                  nullptr, 0, NI_NAMEREQD) != 0)
    return 0;
  size_t n = strnlen(host, sizeof host);
  if (n > capacity - 1) n = capacity - 1;
  std::memcpy(out, host, n);
  out[n] = 0;
  return 1;
}

int net_forward_lookup(const char *name, uint8_t address[4]) {
  if (!name) return 0;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo *res = nullptr;
  if (getaddrinfo(name, nullptr, &hints, &res) != 0 || !res) return 0;
  int found = 0;
  for (addrinfo *ai = res; ai; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET && ai->ai_addrlen >= sizeof(sockaddr_in)) {
      std::memcpy(address, &reinterpret_cast<const sockaddr_in *>(ai->ai_addr)->sin_addr, 4);
      found = 1;
      break;
    }
  }
  freeaddrinfo(res);
  return found;
}

int net_parse_dotted(const char *text, uint8_t address[4]) {
  if (!text) return 0;
  in_addr a{};
  if (inet_aton(text, &a) == 0) return 0;
  std::memcpy(address, &a, 4);
  return 1;
}
