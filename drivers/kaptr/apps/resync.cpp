// Going on after a gap. Bytes the stream lost inside a body the parser was
// passing over cost nothing: the count of bytes to pass over is lowered.
// Anywhere else the parser has lost its place, and the stream is searched
// for the start of its next item: right after the gap, or at the start of a
// line (after an LF) for the line protocols; any offset for TLS, whose
// records are not lines. A start is believed only once enough of it is
// there to tell (a request line up to its version, a whole ClientHello
// record), so that the middle of a body or an article does not pass for one.
#include <string_view>

#include "apps/apps.h"

namespace {

constexpr std::string_view HTTP_VERSION_1 = " HTTP/1.";
constexpr size_t METHOD_MAX = 20, COMMAND_MIN = 3, COMMAND_MAX = 12;
constexpr uint8_t TLS_HANDSHAKE = 22, TLS_MAJOR = 3, TLS_MINOR_MAX = 4;

enum start_kind { NOT_START, MAYBE_START, IS_START };

bool token_char(uint8_t c) {
  if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}
bool letter(uint8_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// method SP target " HTTP/1." at p.
start_kind http_start(const uint8_t *p, size_t n) {
  size_t i = 0;
  while (i < n && i <= METHOD_MAX && token_char(p[i])) ++i;
  if (i == n) return MAYBE_START;
  if (i == 0 || i > METHOD_MAX || p[i] != ' ') return NOT_START;
  const size_t target = ++i;
  while (i < n && p[i] > 0x20 && p[i] != 0x7f) ++i;
  if (i == n) return MAYBE_START;
  if (i == target || p[i] != ' ') return NOT_START;
  for (size_t k = 0; k < HTTP_VERSION_1.size(); ++k, ++i) {
    if (i == n) return MAYBE_START;
    if (p[i] != static_cast<uint8_t>(HTTP_VERSION_1[k])) return NOT_START;
  }
  return IS_START;
}

// A command of letters, then a blank or the line's end.
start_kind command_start(const uint8_t *p, size_t n) {
  size_t i = 0;
  while (i < n && i <= COMMAND_MAX && letter(p[i])) ++i;
  if (i == n) return MAYBE_START;
  if (i < COMMAND_MIN || i > COMMAND_MAX) return NOT_START;
  return p[i] == ' ' || p[i] == '\r' || p[i] == '\n' ? IS_START : NOT_START;
}

// A handshake record that parses as a ClientHello.
start_kind tls_start(const uint8_t *p, size_t n) {
  if (p[0] != TLS_HANDSHAKE) return NOT_START;
  if (n > 1 && p[1] != TLS_MAJOR) return NOT_START;
  if (n > 2 && p[2] > TLS_MINOR_MAX) return NOT_START;
  app_state fresh;
  app_item item;
  const int r = parse_tls(&fresh, p, n, &item);
  if (r == PARSE_FOUND) return IS_START;
  return r == PARSE_MORE ? MAYBE_START : NOT_START;
}

}  // namespace

int app_gap(app_kind kind, app_state *st, uint64_t gap) {
  if (kind == APP_HTTP) return http_gap(st, gap);
  if (st->skip >= gap) {
    st->skip -= gap;
    return 1;
  }
  return 0;
}

int app_resync(app_kind kind, const uint8_t *buf, size_t len, bool line_start, size_t *at) {
  start_kind (*test)(const uint8_t *, size_t) = nullptr;
  bool lines = true;
  switch (kind) {
    case APP_HTTP: test = http_start; break;
    case APP_FTP:
    case APP_NNTP: test = command_start; break;
    case APP_TLS: test = tls_start; lines = false; break;
    default: return PARSE_INVALID;
  }
  size_t i = 0;
  if (lines && !line_start) {
    while (i < len && buf[i] != '\n') ++i;
    if (i < len) ++i;
  }
  while (i < len) {
    const start_kind s = test(buf + i, len - i);
    if (s == IS_START) {
      *at = i;
      return PARSE_FOUND;
    }
    if (s == MAYBE_START) {
      *at = i;
      return PARSE_MORE;
    }
    if (!lines) {
      ++i;
      continue;
    }
    while (i < len && buf[i] != '\n') ++i;
    if (i < len) ++i;  // past the LF: a line starts here
  }
  *at = len;
  return PARSE_MORE;
}
