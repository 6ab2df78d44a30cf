// Bounded, cached name lookups through c-ares. The monitor looks names up
// from its single main loop, so a lookup may never wait longer than the
// bound, and a name (or address) already asked about costs nothing until
// its answer expires.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <string>
#include <unordered_map>

struct ares_channeldata;  // c-ares' channel

struct resolver_options {
  // A resolv.conf-format file; empty: the system's /etc/resolv.conf.
  std::string resolv_conf;
  // The whole lookup, retries included.
  std::chrono::milliseconds bound{500};
  size_t cache_entries = 4096;
  // Failures and time-outs are remembered this long.
  std::chrono::seconds failure_ttl{300};
  // Answers that come without a time to live (the hosts file, PTR).
  std::chrono::seconds default_ttl{300};
  // The clock answers expire by; tests give their own.
  std::function<std::chrono::steady_clock::time_point()> now;
};

class name_resolver {
 public:
  explicit name_resolver(resolver_options options);
  ~name_resolver();
  name_resolver(const name_resolver &) = delete;
  name_resolver &operator=(const name_resolver &) = delete;

  // False when c-ares could not be set up; every lookup then fails.
  bool ready() const { return channel_ != nullptr; }

  // First IPv4 address of a host name (hosts file, then DNS); 1 found, 0 not.
  int forward(const char *name, uint8_t address[4]);
  // Host name of an IPv4 address, cut to capacity; 1 found, 0 not.
  int reverse(const uint8_t address[4], char *out, size_t capacity);
  // The same for an IPv6 address (sixteen bytes, first byte first).
  int reverse6(const uint8_t address[16], char *out, size_t capacity);

  size_t cached() const { return cache_.size(); }

 private:
  struct entry {
    std::chrono::steady_clock::time_point expires;
    bool found = false;
    uint8_t address[4] = {};  // forward answers
    std::string name;         // reverse answers
    std::list<std::string>::iterator age;
  };

  int reverse_of(const uint8_t *address, int length, int family, char *out, size_t capacity);
  const entry *lookup_cache(const std::string &key);
  void store(const std::string &key, entry e, std::chrono::seconds ttl);
  // Drives the channel until *done or the bound passes; then cancels.
  void wait_for(const bool *done);
  std::chrono::steady_clock::time_point now() const;

  resolver_options options_;
  bool library_ = false;
  ares_channeldata *channel_ = nullptr;
  std::unordered_map<std::string, entry> cache_;
  std::list<std::string> ages_;  // keys, oldest first
};
