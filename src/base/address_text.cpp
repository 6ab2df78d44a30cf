// Address texts. The strict parser is for rows and console texts, which
// must name one address unambiguously (inet_aton would also take "10.1",
// hex and octal forms); the lenient one reads what goes into a driver
// record as the driver always has.
#include "base/address_text.h"

#include <cstdio>
#include <cstring>
#include <string_view>

namespace {

// The decimal number at the front of s, as "%d" reads one (leading blanks,
// an optional sign); false when there is none. Only the low 8 bits are
// kept by the caller, and those survive the wrap-around of the sum.
bool take_decimal(std::string_view &s, uint32_t &out) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  size_t digits = i;
  uint32_t v = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') v = v * 10 + static_cast<uint32_t>(s[i++] - '0');
  if (i == digits) return false;
  out = negative ? 0u - v : v;
  s.remove_prefix(i);
  return true;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void parse_dotted_text(std::string_view s, uint8_t out[6]) {
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (s.empty() || s.front() != '.') return;
      s.remove_prefix(1);
    }
    uint32_t v;
    if (!take_decimal(s, v)) return;
    out[part] = static_cast<uint8_t>(v);
  }
}

void parse_mac_text(std::string_view s, uint8_t out[6]) {
  for (int part = 0; part < 6; ++part) {
    int v = 0, digits = 0;
    while (digits < 2 && !s.empty() && hex_value(s.front()) >= 0) {
      v = v * 16 + hex_value(s.front());
      s.remove_prefix(1);
      ++digits;
    }
    if (digits == 0) return;
    out[part] = static_cast<uint8_t>(v);
  }
}

}  // namespace

void format_ip(char *text, const uint8_t address[4]) {
  std::snprintf(text, IP_TEXT_SIZE, "%d.%d.%d.%d", address[0], address[1], address[2], address[3]);
}

void format_mac(char *text, const uint8_t mac[6]) {
  std::snprintf(text, MAC_TEXT_SIZE, "%02x%02x%02x%02x%02x%02x", mac[0], mac[1], mac[2], mac[3],
                mac[4], mac[5]);
}

void format_mask_address(char *text, const uint8_t address[4]) {
  std::snprintf(text, MASK_ADDRESS_SIZE, "%03d.%03d.%03d.%03d", address[0], address[1], address[2],
                address[3]);
}

uint16_t net_port(const uint8_t bytes[2]) {
  return static_cast<uint16_t>((bytes[0] << 8) | bytes[1]);
}

void parse_address_bytes(const char *text, uint8_t out[6]) {
  std::string_view s = text ? std::string_view(text, strnlen(text, ADDRESS_TEXT_MAX)) : "";
  if (s.find('.') != std::string_view::npos)
    parse_dotted_text(s, out);
  else
    parse_mac_text(s, out);
}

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
