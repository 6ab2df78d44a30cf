// Bounded, cached name lookups through c-ares. A query is driven here, on
// the caller's thread, with poll(), so nothing keeps running between
// lookups and no lookup outlives its bound.
#include "platform/resolver.h"

#include <ares.h>
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>

#include "platform/platform_log.h"

namespace {

using clock_type = std::chrono::steady_clock;
using std::chrono::milliseconds;

struct forward_result {
  bool done = false;
  bool found = false;
  uint8_t address[4] = {};
  int ttl = 0;
};

void on_addrinfo(void *arg, int status, int, ares_addrinfo *res) {
  auto *r = static_cast<forward_result *>(arg);
  r->done = true;
  if (status == ARES_SUCCESS && res) {
    for (ares_addrinfo_node *n = res->nodes; n; n = n->ai_next) {
      if (n->ai_family == AF_INET && n->ai_addr &&
          n->ai_addrlen >= static_cast<ares_socklen_t>(sizeof(sockaddr_in))) {
        std::memcpy(r->address, &reinterpret_cast<const sockaddr_in *>(n->ai_addr)->sin_addr, 4);
        r->ttl = n->ai_ttl;
        r->found = true;
        break;
      }
    }
  }
  if (res) ares_freeaddrinfo(res);
}

struct reverse_result {
  bool done = false;
  bool found = false;
  std::string name;
};

void on_hostent(void *arg, int status, int, hostent *host) {
  auto *r = static_cast<reverse_result *>(arg);
  r->done = true;
  if (status == ARES_SUCCESS && host && host->h_name && host->h_name[0]) {
    r->name = host->h_name;
    r->found = true;
  }
}

// Names are looked up case-insensitively: one entry per name however a
// workstation spells it.
std::string forward_key(const char *name) {
  std::string key = "f";
  for (const char *p = name; *p; ++p)
    key += (*p >= 'A' && *p <= 'Z') ? static_cast<char>(*p - 'A' + 'a') : *p;
  return key;
}

// The key's length tells the families apart.
std::string reverse_key(const uint8_t *address, int length) {
  return std::string("r") + std::string(reinterpret_cast<const char *>(address), length);
}

}  // namespace

name_resolver::name_resolver(resolver_options options) : options_(std::move(options)) {
  int rc = ares_library_init(ARES_LIB_INIT_ALL);
  if (rc != ARES_SUCCESS) {
    platform_log("resolver: c-ares did not start: %s", ares_strerror(rc));
    return;
  }
  library_ = true;

  ares_options opts{};
  int mask = 0;
  // Two tries a server, the first given half the bound, so one lost
  // datagram is asked again before the bound cuts the lookup off.
  opts.timeout = static_cast<int>(std::max<long long>(1, options_.bound.count() / 2));
  opts.tries = 2;
  mask |= ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES;
  // The hosts file first, then DNS, as the system's resolver does.
  char lookups[] = "fb";
  opts.lookups = lookups;
  mask |= ARES_OPT_LOOKUPS;
  if (!options_.resolv_conf.empty()) {
    opts.resolvconf_path = const_cast<char *>(options_.resolv_conf.c_str());
    mask |= ARES_OPT_RESOLVCONF;
  }
  ares_channel channel = nullptr;
  rc = ares_init_options(&channel, &opts, mask);
  if (rc != ARES_SUCCESS) {
    platform_log("resolver: no channel (%s): %s",
                 options_.resolv_conf.empty() ? "/etc/resolv.conf" : options_.resolv_conf.c_str(),
                 ares_strerror(rc));
    if (channel) ares_destroy(channel);
    return;
  }
  channel_ = channel;
}

name_resolver::~name_resolver() {
  if (channel_) ares_destroy(channel_);
  if (library_) ares_library_cleanup();
}

clock_type::time_point name_resolver::now() const {
  return options_.now ? options_.now() : clock_type::now();
}

const name_resolver::entry *name_resolver::lookup_cache(const std::string &key) {
  auto it = cache_.find(key);
  if (it == cache_.end()) return nullptr;
  if (now() < it->second.expires) return &it->second;
  ages_.erase(it->second.age);
  cache_.erase(it);
  return nullptr;
}

void name_resolver::store(const std::string &key, entry e, std::chrono::seconds ttl) {
  if (options_.cache_entries == 0) return;
  auto old = cache_.find(key);
  if (old != cache_.end()) {
    ages_.erase(old->second.age);
    cache_.erase(old);
  }
  while (cache_.size() >= options_.cache_entries && !ages_.empty()) {
    cache_.erase(ages_.front());
    ages_.pop_front();
  }
  e.expires = now() + ttl;
  ages_.push_back(key);
  e.age = std::prev(ages_.end());
  cache_.emplace(key, std::move(e));
}

void name_resolver::wait_for(const bool *done) {
  const auto deadline = clock_type::now() + options_.bound;
  while (!*done) {
    auto left = std::chrono::duration_cast<milliseconds>(deadline - clock_type::now());
    if (left.count() <= 0) break;

    ares_socket_t socks[ARES_GETSOCK_MAXNUM];
    int bits = ares_getsock(channel_, socks, ARES_GETSOCK_MAXNUM);
    pollfd fds[ARES_GETSOCK_MAXNUM];
    int nfds = 0;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      short events = 0;
      if (ARES_GETSOCK_READABLE(bits, i)) events |= POLLIN;
      if (ARES_GETSOCK_WRITABLE(bits, i)) events |= POLLOUT;
      if (!events) continue;
      fds[nfds].fd = socks[i];
      fds[nfds].events = events;
      fds[nfds].revents = 0;
      ++nfds;
    }

    timeval most{};
    most.tv_sec = left.count() / 1000;
    most.tv_usec = static_cast<suseconds_t>((left.count() % 1000) * 1000);
    timeval tv{};
    timeval *t = ares_timeout(channel_, &most, &tv);
    // Rounded up: waking a little early would only spin.
    int wait_ms = static_cast<int>(t->tv_sec * 1000 + (t->tv_usec + 999) / 1000);

    int n = poll(fds, static_cast<nfds_t>(nfds), wait_ms);
    if (n < 0 && errno != EINTR) break;
    bool any = false;
    for (int i = 0; n > 0 && i < nfds; ++i) {
      if (!fds[i].revents) continue;
      any = true;
      bool rd = fds[i].revents & (POLLIN | POLLERR | POLLHUP);
      bool wr = fds[i].revents & (POLLOUT | POLLERR | POLLHUP);
      ares_process_fd(channel_, rd ? fds[i].fd : ARES_SOCKET_BAD, wr ? fds[i].fd : ARES_SOCKET_BAD);
    }
    // Nothing to read: c-ares still has to see its own time-outs pass.
    if (!any) ares_process_fd(channel_, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
  }
  // Out of time: the callback runs now (cancelled), while its result is
  // still in scope.
  if (!*done) ares_cancel(channel_);
}

int name_resolver::forward(const char *name, uint8_t address[4]) {
  if (!name || !name[0] || !channel_) return 0;
  const std::string key = forward_key(name);
  if (const entry *e = lookup_cache(key)) {
    if (e->found) std::memcpy(address, e->address, 4);
    return e->found ? 1 : 0;
  }

  entry e;
  std::chrono::seconds ttl = options_.failure_ttl;
  // The hosts file on its own first: its answers carry no time to live,
  // and an answer from DNS has to be told from one out of the file.
  hostent *file_host = nullptr;
  if (ares_gethostbyname_file(channel_, name, AF_INET, &file_host) == ARES_SUCCESS && file_host) {
    if (file_host->h_addrtype == AF_INET && file_host->h_length == 4 && file_host->h_addr_list &&
        file_host->h_addr_list[0]) {
      std::memcpy(e.address, file_host->h_addr_list[0], 4);
      e.found = true;
      ttl = options_.default_ttl;
    }
    ares_free_hostent(file_host);
  }
  if (!e.found) {
    forward_result r;
    ares_addrinfo_hints hints{};
    hints.ai_family = AF_INET;
    // Sorting would connect() a socket to every address found.
    hints.ai_flags = ARES_AI_NOSORT;
    ares_getaddrinfo(channel_, name, nullptr, &hints, on_addrinfo, &r);
    wait_for(&r.done);
    if (r.found) {
      std::memcpy(e.address, r.address, 4);
      e.found = true;
      // A zero time to live is kept a second all the same: a burst of
      // requests for one name should not each cost a lookup.
      ttl = std::chrono::seconds(std::max(1, r.ttl));
    }
  }
  if (e.found) std::memcpy(address, e.address, 4);
  int found = e.found ? 1 : 0;
  store(key, std::move(e), ttl);
  return found;
}

int name_resolver::reverse(const uint8_t address[4], char *out, size_t capacity) {
  return reverse_of(address, 4, AF_INET, out, capacity);
}

int name_resolver::reverse6(const uint8_t address[16], char *out, size_t capacity) {
  return reverse_of(address, 16, AF_INET6, out, capacity);
}

int name_resolver::reverse_of(const uint8_t *address, int length, int family, char *out,
                              size_t capacity) {
  if (!out || capacity == 0 || !channel_) return 0;
  const std::string key = reverse_key(address, length);
  const entry *hit = lookup_cache(key);
  entry e;
  std::chrono::seconds ttl = options_.failure_ttl;
  if (hit) {
    e.found = hit->found;
    e.name = hit->name;
  } else {
    reverse_result r;
    ares_gethostbyaddr(channel_, address, length, family, on_hostent, &r);
    wait_for(&r.done);
    e.found = r.found;
    e.name = std::move(r.name);
    // PTR answers come without their time to live here.
    if (e.found) ttl = options_.default_ttl;
  }
  if (e.found) {
    size_t n = std::min(e.name.size(), capacity - 1);
    std::memcpy(out, e.name.data(), n);
    out[n] = 0;
  }
  int found = e.found ? 1 : 0;
  if (!hit) store(key, std::move(e), ttl);
  return found;
}
