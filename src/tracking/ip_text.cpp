// Strict dotted-quad parsing. inet_aton would also take "10.1", hex and
// octal forms; rows and console texts must name one address unambiguously.
#include "tracking/ip_text.h"

#include <cstring>
#include <string_view>

int parse_ip_text_n(const char *text, size_t length, uint8_t address[4]) {
  if (!text || !address) return 0;
  std::string_view s(text, length);
  uint8_t out[4];
  size_t pos = 0;
  for (int part = 0; part < 4; part++) {
    if (part > 0) {
      if (pos >= s.size() || s[pos] != '.') return 0;
      pos++;
    }
    int value = 0;
    size_t digits = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (++digits > 3) return 0;
      value = value * 10 + (s[pos] - '0');
      pos++;
    }
    if (digits == 0 || value > 255) return 0;
    out[part] = static_cast<uint8_t>(value);
  }
  if (pos != s.size()) return 0;
  std::memcpy(address, out, 4);
  return 1;
}

int parse_ip_text(const char *text, uint8_t address[4]) {
  if (!text) return 0;
  return parse_ip_text_n(text, std::strlen(text), address);
}
