// The hex dump used for diagnostics: 16 bytes a line, offset, hexadecimal
// and printable characters; printed in the console modes, else logged.
#pragma once
#include <cstdint>

int dump_bytes(const void *bytes, int count);
// One 72-character dump line for the block at offset (count bytes in all).
void format_dump_line(char out[73], const uint8_t *bytes, int count, int offset);
