// DNS responses:
//
//   header    id (2) | flags (2) | QDCOUNT | ANCOUNT | NSCOUNT | ARCOUNT (2 each)
//   question  name | type (2) | class (2)
//   record    name | type (2) | class (2) | TTL (4) | RDLENGTH (2) | RDATA
//   name      labels (length 1..63, then its bytes), ending in a zero length,
//             or in a pointer: two bytes 11xxxxxx xxxxxxxx, the offset of
//             the rest of the name in the message
//
// Only the question and the answer section are read.
#include "apps/dns.h"

#include <cstring>

#include "base/byte_cursor.h"

namespace {

constexpr size_t HEADER = 12, WIRE_NAME_MAX = 255;
constexpr uint16_t FLAG_QR = 0x8000, FLAG_TC = 0x0200, OPCODE_MASK = 0x7800, RCODE_MASK = 0x000f;
constexpr uint16_t TYPE_A = 1, TYPE_CNAME = 5, TYPE_AAAA = 28, CLASS_IN = 1;

char lower(uint8_t c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
}

enum name_result { NAME_OK, NAME_CUT, NAME_BAD };

// The name at *pos into out (text, lower case, labels joined by '.', the
// root an empty text); *pos past it in the message. A label holding a '.'
// or a zero byte cannot be written as text: NAME_BAD.
name_result read_name(const uint8_t *msg, size_t len, size_t *pos, char out[HOST_TEXT_SIZE],
                      size_t *out_len) {
  size_t at = *pos, wire = 0, n = 0;
  bool jumped = false;
  for (;;) {
    if (at >= len) return NAME_CUT;
    const uint8_t b = msg[at];
    if ((b & 0xc0) == 0xc0) {
      if (at + 1 >= len) return NAME_CUT;
      const size_t to = static_cast<size_t>(b & 0x3f) << 8 | msg[at + 1];
      if (!jumped) *pos = at + 2;
      jumped = true;
      // Only backwards, to what came before: a loop cannot be built.
      if (to >= at) return NAME_BAD;
      at = to;
      continue;
    }
    if (b & 0xc0) return NAME_BAD;  // the extended label types are not used
    ++at;
    if (b == 0) break;
    wire += 1 + b;
    if (wire + 1 > WIRE_NAME_MAX) return NAME_BAD;
    if (at + b > len) return NAME_CUT;
    if (n > 0) out[n++] = '.';
    for (size_t i = 0; i < b; ++i) {
      const uint8_t c = msg[at + i];
      if (c == '.' || c == 0) return NAME_BAD;
      out[n++] = lower(c);
    }
    at += b;
  }
  if (!jumped) *pos = at;
  out[n] = 0;
  *out_len = n;
  return NAME_OK;
}

struct chain {
  char names[DNS_CHAIN_MAX + 1][HOST_TEXT_SIZE];
  size_t count = 0;
  bool holds(const char *name) const {
    for (size_t i = 0; i < count; ++i)
      if (std::strcmp(names[i], name) == 0) return true;
    return false;
  }
};

}  // namespace

int parse_dns_response(const uint8_t *buf, size_t len, dns_answer *out) {
  *out = dns_answer{};
  byte_cursor head(buf, len);
  head.skip(2);
  const uint16_t flags = head.be16();
  const uint16_t questions = head.be16(), answers = head.be16();
  if (!head.ok() || !(flags & FLAG_QR) || (flags & OPCODE_MASK) != 0) return DNS_BAD;
  if (questions != 1) return DNS_BAD;  // every resolver asks one question a message
  const bool truncated = (flags & FLAG_TC) != 0;
  size_t pos = HEADER;
  size_t n = 0;
  if (read_name(buf, len, &pos, out->name, &n) != NAME_OK || n == 0) return DNS_BAD;
  out->name_len = n;
  if (pos + 4 > len) return DNS_BAD;
  pos += 4;  // the question's type and class
  if ((flags & RCODE_MASK) != 0) return DNS_NOTHING;

  chain names;
  names.count = 1;
  std::memcpy(names.names[0], out->name, n + 1);
  for (uint16_t i = 0; i < answers; ++i) {
    char owner[HOST_TEXT_SIZE];
    size_t owner_len = 0;
    const name_result r = read_name(buf, len, &pos, owner, &owner_len);
    if (r == NAME_BAD) return DNS_BAD;
    byte_cursor rr(buf + (pos < len ? pos : len), pos < len ? len - pos : 0);
    const uint16_t type = rr.be16(), klass = rr.be16();
    const uint32_t ttl = rr.be32();
    const size_t rdlength = rr.be16();
    if (r == NAME_CUT || !rr.ok() || rdlength > rr.left()) {
      if (truncated) break;
      return DNS_BAD;
    }
    const size_t rdata = pos + 10;
    pos = rdata + rdlength;
    if (klass != CLASS_IN || !names.holds(owner)) continue;
    if (type == TYPE_CNAME) {
      size_t at = rdata;
      char target[HOST_TEXT_SIZE];
      size_t target_len = 0;
      // The name must lie inside its RDATA (a pointer may leave it).
      if (read_name(buf, len, &at, target, &target_len) != NAME_OK || at > pos) return DNS_BAD;
      if (names.count <= DNS_CHAIN_MAX && !names.holds(target))
        std::memcpy(names.names[names.count++], target, target_len + 1);
    } else if ((type == TYPE_A && rdlength == 4) || (type == TYPE_AAAA && rdlength == 16)) {
      if (out->count == DNS_ADDRESSES_MAX) continue;
      dns_address &a = out->addresses[out->count++];
      a.v6 = type == TYPE_AAAA;
      std::memcpy(a.bytes, buf + rdata, rdlength);
      a.ttl = ttl;
    } else if (type == TYPE_A || type == TYPE_AAAA) {
      return DNS_BAD;
    }
  }
  return out->count ? DNS_ADDRESSES : DNS_NOTHING;
}
