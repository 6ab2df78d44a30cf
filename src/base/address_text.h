// Address texts: the dotted IPv4 and MAC forms the store, the console and
// the driver records use, in one place.
#pragma once
#include <cstddef>
#include <cstdint>

// Text buffers for the formatters below.
constexpr size_t IP_TEXT_SIZE = 16;
constexpr size_t MAC_TEXT_SIZE = 13;
constexpr size_t MASK_ADDRESS_SIZE = 16;

void format_ip(char *text, const uint8_t address[4]);  // "%d.%d.%d.%d"
void format_mac(char *text, const uint8_t mac[6]);     // 12 lower-case hex digits
// "%03d.%03d.%03d.%03d", the form address masks are compared with.
void format_mask_address(char *text, const uint8_t address[4]);
uint16_t net_port(const uint8_t bytes[2]);  // first byte high

// Strict dotted quad: exactly four decimal numbers of one to three digits,
// each 0-255, separated by single dots, nothing before or after. On success
// stores the address (network order, first octet first) and returns 1;
// otherwise returns 0 and leaves address untouched.
int parse_ip_text(const char *text, uint8_t address[4]);
// The same over a buffer of length bytes (no terminator needed).
int parse_ip_text_n(const char *text, size_t length, uint8_t address[4]);

// Only this much of an address text is ever looked at by the lenient
// reader below; no address text in the store or a command is longer.
constexpr size_t ADDRESS_TEXT_MAX = 64;

// The lenient reading of the address in a driver record: a text with a '.'
// is dotted IPv4 (up to four numbers read as "%d" reads them, each kept to
// its low 8 bits, into out[0..3]); any other is a MAC of six pairs of hex
// digits without separators (into out[0..5]). Parts that are missing stay
// as they were (the caller zeroes out). A null text reads as empty.
void parse_address_bytes(const char *text, uint8_t out[6]);
