// Which parser a TCP connection gets, from the client's first bytes and the
// server's port; and the application number of its charge record.
//
// HTTP and TLS carry a mark of their own and are told by content on any
// port (proxies on 3128 or 8080, servers on 8000 or 8443):
//
//   HTTP  METHOD SP target ...       (RFC 9112 section 3, the request line)
//   TLS   16 03 0X len(2) 01 ...     (RFC 8446 5.1: a handshake record,
//                                     version 3.X, then a ClientHello)
//
// The older protocols have no such mark and are told by the server's port:
// 21 FTP, 23 TELNET, 70 GOPHER, 119 NNTP, 1080 SOCKS. TELNET goes by its
// port alone, before any content: the engine asks at the end of the
// handshake, with no bytes, since a terminal session is reported before
// either end has typed anything.
//
// What counts as a request line:
// - one of the registered methods (GET HEAD POST PUT DELETE OPTIONS TRACE
//   CONNECT PATCH), a space and the first byte of a target;
// - any other all-uppercase token (WebDAV's PROPFIND, a cache's PURGE), a
//   space, a target, a space and "HTTP/": without the version, "USER fred"
//   or "MODE READER" would pass for a request.
// On the ports of FTP, GOPHER and NNTP the version is needed after a
// registered method too, since NNTP has HEAD and POST of its own.
#include <string_view>

#include "apps/apps.h"
#include "base/byte_cursor.h"

namespace {

constexpr uint8_t TLS_HANDSHAKE = 0x16, TLS_MAJOR = 0x03, TLS_MINOR_MAX = 0x0f;
constexpr uint8_t TLS_CLIENT_HELLO = 0x01;
constexpr size_t METHOD_MAX = 20;  // longer than any method in use

constexpr uint16_t PORT_FTP = 21, PORT_TELNET = 23, PORT_GOPHER = 70, PORT_NNTP = 119,
                   PORT_SOCKS = 1080;

constexpr std::string_view METHODS[] = {"GET",     "HEAD",  "POST",    "PUT",  "DELETE",
                                        "OPTIONS", "TRACE", "CONNECT", "PATCH"};
constexpr std::string_view HTTP_VERSION = "HTTP/";

enum guess { NOT_IT, MAYBE, YES };

bool upper(uint8_t c) { return c >= 'A' && c <= 'Z'; }
// A target byte: anything visible (raw UTF-8 included), no space or control.
bool target_byte(uint8_t c) { return c > 0x20 && c != 0x7f; }

guess looks_like_tls(byte_cursor in) {
  const std::string_view b = in.peek_rest();
  auto at = [&](size_t i) { return static_cast<uint8_t>(b[i]); };
  if (b.size() > 0 && at(0) != TLS_HANDSHAKE) return NOT_IT;
  if (b.size() > 1 && at(1) != TLS_MAJOR) return NOT_IT;
  if (b.size() > 2 && at(2) > TLS_MINOR_MAX) return NOT_IT;
  // bytes 3 and 4: the record's length, which the parser checks
  if (b.size() > 5) return at(5) == TLS_CLIENT_HELLO ? YES : NOT_IT;
  return MAYBE;
}

guess looks_like_http(byte_cursor in, bool version_needed) {
  const std::string_view b = in.peek_rest();
  size_t i = 0;
  while (i < b.size() && upper(static_cast<uint8_t>(b[i])) && i < METHOD_MAX) ++i;
  if (i == b.size()) return MAYBE;
  if (i == 0 || b[i] != ' ') return NOT_IT;
  const std::string_view method = b.substr(0, i);
  ++i;
  bool registered = false;
  for (std::string_view m : METHODS) registered = registered || m == method;

  const size_t target = i;
  while (i < b.size() && target_byte(static_cast<uint8_t>(b[i]))) ++i;
  if (i > target && registered && !version_needed) return YES;
  if (i == b.size()) return MAYBE;
  if (i == target || b[i] != ' ') return NOT_IT;  // no target, or the line ends without a version
  ++i;
  const std::string_view version = b.substr(i, HTTP_VERSION.size());
  if (HTTP_VERSION.substr(0, version.size()) != version) return NOT_IT;
  return version.size() == HTTP_VERSION.size() ? YES : MAYBE;
}

}  // namespace

int classify_stream(uint16_t server_port, const uint8_t *buf, size_t len, app_kind *out) {
  *out = APP_NONE;
  if (server_port == PORT_TELNET) {
    *out = APP_TELNET;
    return PARSE_FOUND;
  }
  const byte_cursor in(buf, len);
  const bool line_port =
      server_port == PORT_FTP || server_port == PORT_GOPHER || server_port == PORT_NNTP;
  const guess tls = looks_like_tls(in), http = looks_like_http(in, line_port);
  if (tls == YES || http == YES) {
    *out = tls == YES ? APP_TLS : APP_HTTP;
    return PARSE_FOUND;
  }
  if (tls == MAYBE || http == MAYBE) return PARSE_MORE;
  switch (server_port) {
    case PORT_FTP: *out = APP_FTP; break;
    case PORT_GOPHER: *out = APP_GOPHER; break;
    case PORT_NNTP: *out = APP_NNTP; break;
    case PORT_SOCKS: *out = APP_SOCKS; break;
    default: break;
  }
  return PARSE_FOUND;
}

// The application numbers of 'N' records, by the server's port:
//   1 web (80, 8000, 8080, 3128)     5 GOPHER (70)
//   2 web over TLS (443)             6 news, NNTP (119)
//   3 FTP (21 control, 20 data)      7 SOCKS (1080)
//   4 TELNET (23)                    8 RADIUS (1812, 1813, 1645, 1646)
//   0 anything else
uint8_t application_id(uint16_t server_port) {
  switch (server_port) {
    case 80: case 8000: case 8080: case 3128: return 1;
    case 443: return 2;
    case 20: case 21: return 3;
    case 23: return 4;
    case 70: return 5;
    case 119: return 6;
    case 1080: return 7;
    case 1812: case 1813: case 1645: case 1646: return 8;
    default: return 0;
  }
}
