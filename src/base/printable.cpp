#include "base/printable.h"

#include <cstdio>

namespace {

bool needs_escape(unsigned char c) { return c < 32 || c > 126 || c == '\\'; }

}  // namespace

size_t printable_text(const char *in, size_t len, char *out, size_t size) {
  static const char hex[] = "0123456789abcdef";
  if (!out || size == 0) return 0;
  size_t n = 0;
  for (size_t i = 0; in && i < len; ++i) {
    const unsigned char c = static_cast<unsigned char>(in[i]);
    if (!needs_escape(c)) {
      if (n + 1 >= size) break;
      out[n++] = static_cast<char>(c);
      continue;
    }
    if (n + 4 >= size) break;  // an escape is never cut in half
    out[n++] = '\\';
    out[n++] = 'x';
    out[n++] = hex[c >> 4];
    out[n++] = hex[c & 15];
  }
  out[n] = 0;
  return n;
}

std::string terminal_text(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) {
      char esc[5];
      std::snprintf(esc, sizeof esc, "\\x%02x", c);
      out += esc;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}
