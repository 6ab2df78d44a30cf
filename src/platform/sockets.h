// Name resolution and the sockets library's start and release.
#pragma once
#include <cstddef>
#include <cstdint>

int sockets_start();   // 1 started
void sockets_stop();

// Host name of an IPv4 address (first octet first); 1 found, 0 not.
int net_reverse_lookup(const uint8_t address[4], char *out, size_t capacity);
// Host name of an IPv6 address (sixteen bytes, first byte first).
int net_reverse_lookup6(const uint8_t address[16], char *out, size_t capacity);
// First IPv4 address of a host name; 1 found, 0 not.
int net_forward_lookup(const char *name, uint8_t address[4]);
// A dotted IPv4 text (inet_aton rules); 1 parsed, 0 not.
int net_parse_dotted(const char *text, uint8_t address[4]);
