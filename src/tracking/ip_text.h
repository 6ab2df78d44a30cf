// Dotted IPv4 texts as they stand in the store and come from the console.
#pragma once
#include <cstddef>
#include <cstdint>

// Strict dotted quad: exactly four decimal numbers of one to three digits,
// each 0-255, separated by single dots, nothing before or after. On success
// stores the address (network order, first octet first) and returns 1;
// otherwise returns 0 and leaves address untouched.
int parse_ip_text(const char *text, uint8_t address[4]);
// The same over a buffer of length bytes (no terminator needed).
int parse_ip_text_n(const char *text, size_t length, uint8_t address[4]);
