// IPv6 prefixes: their text, their matching, and the local network's list.
#include "tracking/prefixes.h"

#include <cstring>
#include <string_view>

namespace {

std::vector<ip_prefix> local_prefixes;

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

void clear_past(ip_address *a, int length) {
  for (int bit = length; bit < 128; ++bit)
    a->bytes[bit / 8] &= static_cast<uint8_t>(~(0x80u >> (bit % 8)));
}

}  // namespace

int parse_ip_prefix(const char *text, size_t length, ip_prefix *prefix) {
  if (!text || !prefix) return 0;
  const std::string_view s = trimmed(std::string_view(text, strnlen(text, length)));
  const size_t slash = s.find('/');
  if (slash == std::string_view::npos) return 0;
  const std::string_view digits = s.substr(slash + 1);
  if (digits.empty() || digits.size() > 3) return 0;
  int bits = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 0;
    bits = bits * 10 + (c - '0');
  }
  if (bits > 128) return 0;
  ip_address a;
  const std::string_view address = s.substr(0, slash);
  if (!parse_ip_address_n(address.data(), address.size(), &a) || ip_is_v4(a)) return 0;
  clear_past(&a, bits);
  prefix->address = a;
  prefix->length = bits;
  return 1;
}

void parse_ip_prefix_list(const char *text, std::vector<ip_prefix> *prefixes,
                          std::vector<std::string> *bad) {
  if (!text) return;
  std::string_view rest(text);
  while (true) {
    const size_t comma = rest.find(',');
    const std::string_view item = trimmed(rest.substr(0, comma));
    if (!item.empty()) {
      ip_prefix p;
      if (parse_ip_prefix(item.data(), item.size(), &p))
        prefixes->push_back(p);
      else
        bad->emplace_back(item);
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
}

ip_prefix prefix_of_netmask(const ip_address &address, const ip_address &netmask) {
  int length = 0;
  while (length < 128 && (netmask.bytes[length / 8] & (0x80u >> (length % 8)))) ++length;
  ip_prefix p{address, length};
  clear_past(&p.address, length);
  return p;
}

int prefix_contains(const ip_prefix &prefix, const ip_address &address) {
  const int whole = prefix.length / 8, bits = prefix.length % 8;
  if (std::memcmp(prefix.address.bytes, address.bytes, static_cast<size_t>(whole)) != 0) return 0;
  if (bits == 0) return 1;
  const uint8_t mask = static_cast<uint8_t>(0xff00u >> bits);
  return (prefix.address.bytes[whole] & mask) == (address.bytes[whole] & mask) ? 1 : 0;
}

void set_local_ipv6_prefixes(const std::vector<ip_prefix> &prefixes) { local_prefixes = prefixes; }

const std::vector<ip_prefix> &local_ipv6_prefixes() { return local_prefixes; }

int is_local_ipv6(const ip_address &address) {
  for (const ip_prefix &p : local_prefixes)
    if (prefix_contains(p, address)) return 1;
  return 0;
}
