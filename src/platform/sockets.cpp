// Name resolution and the sockets library's start and release. Lookups go
// through one process-wide c-ares resolver (platform/resolver.h) that
// bounds each lookup and remembers answers and failures.
#include "platform/sockets.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "platform/resolver.h"

namespace {

std::mutex resolver_mutex;
int start_count = 0;
// Made by sockets_start, or by the first lookup of a program that never
// calls it; gone with the last sockets_stop.
std::unique_ptr<name_resolver> shared;

std::unique_ptr<name_resolver> make_resolver() {
  resolver_options options;
  if (const char *conf = std::getenv("VANTREL_RESOLV_CONF"); conf && conf[0])
    options.resolv_conf = conf;
  return std::make_unique<name_resolver>(std::move(options));
}

name_resolver &resolver() {
  if (!shared) shared = make_resolver();
  return *shared;
}

}  // namespace

int sockets_start() {
  std::lock_guard<std::mutex> lock(resolver_mutex);
  // The first start reads the resolver configuration afresh, even after
  // lookups made without it.
  if (start_count == 0) shared = make_resolver();
  start_count++;
  // A resolver that could not be set up was logged; lookups then fail
  // as unresolved names do, and the monitor runs on.
  return 1;
}

void sockets_stop() {
  std::lock_guard<std::mutex> lock(resolver_mutex);
  if (start_count == 0) return;
  if (--start_count == 0) shared.reset();
}

int net_reverse_lookup(const uint8_t address[4], char *out, size_t capacity) {
  if (!address || !out || capacity == 0) return 0;
  std::lock_guard<std::mutex> lock(resolver_mutex);
  return resolver().reverse(address, out, capacity);
}

int net_reverse_lookup6(const uint8_t address[16], char *out, size_t capacity) {
  if (!address || !out || capacity == 0) return 0;
  std::lock_guard<std::mutex> lock(resolver_mutex);
  return resolver().reverse6(address, out, capacity);
}

int net_forward_lookup(const char *name, uint8_t address[4]) {
  if (!name || !address) return 0;
  // A dotted text is its own answer, as getaddrinfo gives it, without
  // asking any server.
  if (net_parse_dotted(name, address)) return 1;
  std::lock_guard<std::mutex> lock(resolver_mutex);
  return resolver().forward(name, address);
}

int net_parse_dotted(const char *text, uint8_t address[4]) {
  if (!text) return 0;
  in_addr a{};
  if (inet_aton(text, &a) == 0) return 0;
  std::memcpy(address, &a, 4);
  return 1;
}
