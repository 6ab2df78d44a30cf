// The hex dump used for diagnostics throughout the monitor: 16 bytes a
// line, offset, hexadecimal and printable characters.
//
//   "   0: 41 42 ...(16 x "xx ")... "AB..............""
//    0-4 offset, 5 blank, 6-53 hex, 54 '"', 55-70 characters, 71 '"'
#include <cstdio>
#include <cstring>

#include "base/dump.h"
#include "base/logs.h"

namespace {

constexpr int DUMP_BLOCK = 16;
constexpr int DUMP_LINE_SIZE = 72;
constexpr int HEX_COLUMN = 6;
constexpr int CHAR_COLUMN = 55;

}  // namespace

void format_dump_line(char out[73], const uint8_t *bytes, int count, int offset) {
  static const char hex[] = "0123456789abcdef";
  std::memset(out, ' ', DUMP_LINE_SIZE);
  out[DUMP_LINE_SIZE] = 0;

  // Dumps are short; an offset of five digits would push the columns, so
  // only its last four are shown.
  char head[8];
  int shown = offset < 0 ? 0 : offset % 10000;
  std::snprintf(head, sizeof head, "%4d:", shown);
  std::memcpy(out, head, 5);

  out[CHAR_COLUMN - 1] = '"';
  out[DUMP_LINE_SIZE - 1] = '"';
  for (int i = 0; i < DUMP_BLOCK; ++i) {
    int at = offset + i;
    if (at < 0 || at >= count) continue;  // missing bytes stay blank
    uint8_t b = bytes[at];
    out[HEX_COLUMN + 3 * i] = hex[b >> 4];
    out[HEX_COLUMN + 3 * i + 1] = hex[b & 15];
    out[CHAR_COLUMN + i] = (b >= 33 && b <= 126) ? static_cast<char>(b) : '.';
  }
}

int dump_bytes(const void *bytes, int count) {
  if (!bytes || count < 1) return 0;
  const uint8_t *b = static_cast<const uint8_t *>(bytes);
  char line[DUMP_LINE_SIZE + 1];
  for (int offset = 0; offset < count; offset += DUMP_BLOCK) {
    format_dump_line(line, b, count, offset);
    if (verbose)
      std::printf("%s\n\r", line);
    else
      logit(err_log, "%s", line);
  }
  return 1;
}
