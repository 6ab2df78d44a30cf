// Fuzz target: the driver's application parsers on one connection's
// client bytes (or one UDP datagram for RADIUS). The first byte picks the
// parser (or the DNS response reader and the host name checks); the rest
// is the stream. A stream parser is called as the engine
// calls it: again from the first byte not consumed while it finds or
// skips items, and also on a prefix cut where the input says, as a stream
// arrives in pieces.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "apps/apps.h"
#include "apps/dns.h"
#include "apps/host_names.h"

namespace {

using stream_parser = int (*)(app_state *, const uint8_t *, size_t, app_item *);

const stream_parser PARSERS[] = {parse_http,   parse_tls,  parse_ftp,
                                 parse_gopher, parse_nntp, parse_socks};
constexpr size_t PARSER_COUNT = sizeof PARSERS / sizeof PARSERS[0];

// The item's text must lie inside the bytes handed in, and the parser must
// not claim more bytes than it was given.
void check_item(const uint8_t *buf, size_t len, const app_item &item) {
  if (item.consumed > len) std::abort();
  for (std::string_view v : {item.text, item.host}) {
    if (v.empty()) continue;
    const auto *t = reinterpret_cast<const uint8_t *>(v.data());
    if (t < buf || t + v.size() > buf + len) std::abort();
  }
}

// A name written by the checks: its length, and only what a name holds.
void check_name(const char *name, size_t len, size_t max) {
  if (len > max || std::strlen(name) != len) std::abort();
  for (size_t i = 0; i < len; ++i) {
    const char c = name[i];
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.'))
      std::abort();
  }
}

// A DNS response, and the names in it and in the input as host names.
void run_names(const uint8_t *buf, size_t len) {
  dns_answer a;
  if (parse_dns_response(buf, len, &a) == DNS_ADDRESSES) {
    if (a.count == 0 || a.count > DNS_ADDRESSES_MAX || a.name_len == 0) std::abort();
    if (a.name_len >= HOST_TEXT_SIZE || std::strlen(a.name) != a.name_len) std::abort();
  }
  const std::string_view raw(reinterpret_cast<const char *>(buf), len);
  char out[HOST_TEXT_SIZE];
  size_t n = 0;
  const host_check r = host_normalise(raw, (len & 1) != 0, out, &n);
  if (r == HOST_OK) check_name(out, n, HOST_CARRIED_MAX);
  if (host_pattern_normalise(raw, out, &n) && (n >= HOST_TEXT_SIZE || std::strlen(out) != n))
    std::abort();
}

void run_stream(stream_parser parse, const uint8_t *buf, size_t len) {
  app_state st;
  size_t at = 0;
  for (int items = 0; items < 1000 && at <= len; ++items) {
    app_item item;
    const int r = parse(&st, buf + at, len - at, &item);
    if (r != PARSE_FOUND && r != PARSE_SKIP) return;
    check_item(buf + at, len - at, item);
    if (item.consumed == 0) return;  // the engine stops the connection there too
    at += item.consumed;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return 0;
  const uint8_t pick = data[0];
  const uint8_t *buf = data + 2;
  const size_t len = size - 2;
  const size_t which = pick % (PARSER_COUNT + 3);
  if (which < PARSER_COUNT) {
    // The stream cut at a point the second byte names, then whole.
    const size_t cut = len ? data[1] % (len + 1) : 0;
    run_stream(PARSERS[which], buf, cut);
    run_stream(PARSERS[which], buf, len);
  } else if (which == PARSER_COUNT) {
    radius_packet p;
    if (parse_radius(buf, len, &p)) {
      const auto *u = reinterpret_cast<const uint8_t *>(p.user_name.data());
      if (!p.user_name.empty() && (u < buf || u + p.user_name.size() > buf + len)) std::abort();
    }
  } else if (which == PARSER_COUNT + 2) {
    run_names(buf, len);
  } else {
    static const uint16_t PORTS[] = {80, 443, 21, 23, 70, 119, 1080, 8080};
    app_kind kind;
    classify_stream(PORTS[data[1] % 8], buf, len, &kind);
    application_id(static_cast<uint16_t>(data[1] << 8 | (len & 0xff)));
  }
  return 0;
}
