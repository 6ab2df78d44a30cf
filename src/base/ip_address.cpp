// Address texts of both families. Reading is strict, like parse_ip_text:
// a row or a command names one address, so texts inet_pton would also
// take with another meaning (a zone, a prefix) are refused here.
#include "base/ip_address.h"

#include <cstdio>
#include <cstring>
#include <string_view>

#include "base/address_text.h"

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The groups of one side of "::" into groups[], at most room of them; an
// IPv4 tail takes two. -1 when the text is not that.
int read_groups(std::string_view s, uint16_t *groups, int room, bool tail_may_be_v4) {
  if (s.empty()) return 0;
  int n = 0;
  size_t pos = 0;
  for (;;) {
    const size_t end = s.find(':', pos);
    const std::string_view part = s.substr(pos, end == std::string_view::npos ? s.npos : end - pos);
    if (end == std::string_view::npos && tail_may_be_v4 && part.find('.') != part.npos) {
      uint8_t v4[4];
      if (n + 2 > room || !parse_ip_text_n(part.data(), part.size(), v4)) return -1;
      groups[n++] = static_cast<uint16_t>(v4[0] << 8 | v4[1]);
      groups[n++] = static_cast<uint16_t>(v4[2] << 8 | v4[3]);
      return n;
    }
    if (part.empty() || part.size() > 4 || n == room) return -1;
    uint16_t v = 0;
    for (char c : part) {
      const int d = hex_digit(c);
      if (d < 0) return -1;
      v = static_cast<uint16_t>(v << 4 | d);
    }
    groups[n++] = v;
    if (end == std::string_view::npos) return n;
    pos = end + 1;
  }
}

int parse_v6(std::string_view s, ip_address *out) {
  uint16_t head[8] = {}, tail[8] = {};
  int n_head, n_tail = 0;
  const size_t gap = s.find("::");
  if (gap == std::string_view::npos) {
    n_head = read_groups(s, head, 8, true);
    if (n_head != 8) return 0;
  } else {
    const std::string_view after = s.substr(gap + 2);
    if (after.find("::") != after.npos) return 0;
    n_head = read_groups(s.substr(0, gap), head, 7, false);
    if (n_head < 0) return 0;
    n_tail = read_groups(after, tail, 7 - n_head, true);
    if (n_tail < 0) return 0;
  }
  ip_address a{};
  for (int i = 0; i < n_head; ++i) {
    a.bytes[2 * i] = static_cast<uint8_t>(head[i] >> 8);
    a.bytes[2 * i + 1] = static_cast<uint8_t>(head[i]);
  }
  for (int i = 0; i < n_tail; ++i) {
    const int g = 8 - n_tail + i;
    a.bytes[2 * g] = static_cast<uint8_t>(tail[i] >> 8);
    a.bytes[2 * g + 1] = static_cast<uint8_t>(tail[i]);
  }
  *out = a;
  return 1;
}

}  // namespace

void format_ip_address(char text[IP_ADDRESS_TEXT_SIZE], const ip_address &a) {
  if (ip_is_v4(a)) {
    format_ip(text, ip_v4(a));
    return;
  }
  uint16_t g[8];
  for (int i = 0; i < 8; ++i) g[i] = static_cast<uint16_t>(a.bytes[2 * i] << 8 | a.bytes[2 * i + 1]);
  // The longest run of zero groups, two at least; the first of equals.
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  size_t at = 0;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      text[at++] = ':';
      if (i == 0) text[at++] = ':';
      i += best_len - 1;
      continue;
    }
    at += static_cast<size_t>(
        std::snprintf(text + at, IP_ADDRESS_TEXT_SIZE - at, i < 7 ? "%x:" : "%x", g[i]));
  }
  // A run that reaches the end leaves "x::" written as "x:" + ':'.
  text[at] = '\0';
}

int parse_ip_address_n(const char *text, size_t length, ip_address *out) {
  if (!text || !out || length > ADDRESS_TEXT_MAX) return 0;
  const std::string_view s(text, length);
  if (s.find(':') == s.npos) {
    uint8_t v4[4];
    if (!parse_ip_text_n(text, length, v4)) return 0;
    *out = ip_from_v4(v4);
    return 1;
  }
  return parse_v6(s, out);
}

int parse_ip_address(const char *text, ip_address *out) {
  if (!text) return 0;
  return parse_ip_address_n(text, strnlen(text, ADDRESS_TEXT_MAX + 1), out);
}

int store_ip_address_text(const char *in, size_t length, char text[IP_ADDRESS_TEXT_SIZE]) {
  ip_address a{};
  if (!parse_ip_address_n(in, length, &a)) return 0;
  format_ip_address(text, a);
  return 1;
}

const char *ip_address_text_slip(const char *text, size_t length) {
  if (!text) return nullptr;
  const std::string_view s(text, length);
  if (!s.empty() && s.front() == '[') return "leave out the brackets";
  if (s.find('%') != s.npos) return "a zone (from the %) names an interface, not an address";
  if (s.find('/') != s.npos) return "a prefix length makes it a network, not one address";
  return nullptr;
}
