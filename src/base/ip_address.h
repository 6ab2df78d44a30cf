// The one address kind every floor uses: sixteen bytes, network order. An
// IPv4 address is kept in its IPv4-mapped form (::ffff:a.b.c.d), so one
// comparison and one hash serve both families, and its text stays the
// dotted one the store, the console and the records have always used.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>

struct ip_address {
  uint8_t bytes[16];
};

inline bool operator==(const ip_address &a, const ip_address &b) {
  return std::memcmp(a.bytes, b.bytes, 16) == 0;
}
inline bool operator!=(const ip_address &a, const ip_address &b) { return !(a == b); }

// The mapped form of four octets (first octet first).
inline ip_address ip_from_v4(const uint8_t v4[4]) {
  ip_address a{};
  a.bytes[10] = a.bytes[11] = 0xff;
  std::memcpy(a.bytes + 12, v4, 4);
  return a;
}
inline bool ip_is_v4(const ip_address &a) {
  static const uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(a.bytes, prefix, 12) == 0;
}
// The four octets of a mapped address (meaningful only when ip_is_v4).
inline const uint8_t *ip_v4(const ip_address &a) { return a.bytes + 12; }

// Long enough for any text below and its terminator
// ("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff" is 39).
constexpr size_t IP_ADDRESS_TEXT_SIZE = 46;

// A mapped address as "%d.%d.%d.%d" (format_ip's text); any other in RFC
// 5952's form: lower-case hex, no leading zeros, the longest run of two or
// more zero groups (the first of equal runs) written "::".
void format_ip_address(char text[IP_ADDRESS_TEXT_SIZE], const ip_address &a);

// Strict reading of one address and nothing else: a dotted quad (as
// parse_ip_text takes it) gives the mapped form; otherwise RFC 4291's text
// forms: eight groups of one to four hex digits, at most one "::", an
// IPv4 dotted quad in place of the last two groups. No zone, no prefix
// length, no blanks. 1 and *out set; 0 and *out untouched.
int parse_ip_address_n(const char *text, size_t length, ip_address *out);
int parse_ip_address(const char *text, ip_address *out);

// An address text as the store's address columns hold it: what
// parse_ip_address_n reads, written back by format_ip_address. So
// "010.0.0.1" names the row of "10.0.0.1", "2001:DB8:0:0::5" the one of
// "2001:db8::5", and "::ffff:203.0.113.5" (an IPv4 address in its mapped
// form) the one of "203.0.113.5". 1 and text set; 0 and text untouched.
int store_ip_address_text(const char *in, size_t length, char text[IP_ADDRESS_TEXT_SIZE]);

// What makes a text that was meant as an address none, when it is one of
// the usual slips: a zone ("fe80::1%eth0"), a prefix length
// ("2001:db8::/32") or brackets ("[2001:db8::5]"), as the words that say
// so; null for any other text. Reads length bytes at most.
const char *ip_address_text_slip(const char *text, size_t length);
