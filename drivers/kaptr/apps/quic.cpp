// Reading a client's Initial packets.
//
//   long header  1 | fixed 1 | type (2) | reserved (2) | pn length (2)
//                version (4) | dcid length (1) | dcid | scid length (1) | scid
//   Initial      token length (i) | token | length (i) | packet number | payload
//   0-RTT, Handshake  length (i) | packet number | payload
//   Retry        token | integrity tag (to the end of the datagram)
//
// (i) is a variable-length integer: its first two bits give its size, 1, 2,
// 4 or 8 bytes. Several long-header packets may share a datagram; a short
// header one fills the rest. The type bits of v2 are those of v1 plus one.
//
// Header protection hides the low bits of the first byte and the packet
// number: the mask comes from 16 bytes of ciphertext sampled 4 bytes past
// the packet number's start, so the sample is found before the packet
// number's length is known.
#include "apps/quic.h"

#include <cstring>

#include "apps/apps.h"
#include "base/byte_cursor.h"

namespace {

constexpr uint8_t LONG_HEADER = 0x80;
constexpr size_t PN_MAX = 4;

enum : uint64_t {
  FRAME_PADDING = 0x00, FRAME_PING = 0x01, FRAME_ACK = 0x02, FRAME_ACK_ECN = 0x03,
  FRAME_CRYPTO = 0x06, FRAME_CLOSE = 0x1c,
};

bool varint(byte_cursor &in, uint64_t *v) {
  const uint8_t first = in.u8();
  const size_t n = size_t{1} << (first >> 6);
  uint64_t x = first & 0x3f;
  for (size_t i = 1; i < n; ++i) x = x << 8 | in.u8();
  *v = x;
  return in.ok();
}

bool cid(byte_cursor &in, quic_cid *out) {
  out->len = in.u8();
  if (!in.ok() || out->len > QUIC_CID_MAX) return false;
  return in.bytes(out->bytes, out->len);
}

// The full packet number nearest the one expected next.
uint64_t decode_pn(int64_t largest, uint64_t truncated, size_t bytes) {
  const uint64_t expected = static_cast<uint64_t>(largest + 1);
  const uint64_t window = uint64_t{1} << (8 * bytes), half = window / 2;
  const uint64_t candidate = (expected & ~(window - 1)) | truncated;
  if (candidate + half <= expected && candidate < (uint64_t{1} << 62) - window)
    return candidate + window;
  if (candidate > expected + half && candidate >= window) return candidate - window;
  return candidate;
}

bool skip_varints(byte_cursor &in, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i)
    if (!varint(in, &v)) return false;
  return true;
}

bool ack_frame(byte_cursor &in, bool ecn) {
  uint64_t largest, delay, ranges, first;
  if (!varint(in, &largest) || !varint(in, &delay) || !varint(in, &ranges) ||
      !varint(in, &first))
    return false;
  // Each range takes two bytes at least: a count beyond that is a lie.
  if (ranges > in.left() / 2) return false;
  for (uint64_t i = 0; i < ranges; ++i)
    if (!skip_varints(in, 2)) return false;
  return !ecn || skip_varints(in, 3);
}

bool held(const quic_assembly *a, size_t i) { return a->have[i / 64] >> (i % 64) & 1; }

}  // namespace

bool quic_cid_equal(const quic_cid *a, const quic_cid *b) {
  return a->len == b->len && std::memcmp(a->bytes, b->bytes, a->len) == 0;
}

int quic_next_packet(const uint8_t *d, size_t len, size_t *at, quic_packet *out) {
  if (*at >= len) return 0;
  byte_cursor in(d + *at, len - *at);
  const uint8_t first = in.u8();
  if (!(first & LONG_HEADER)) return 0;
  out->version = in.be32();
  if (!in.ok() || !quic_known_version(out->version)) return 0;
  if (!cid(in, &out->dcid) || !cid(in, &out->scid)) return 0;
  const uint8_t bits = (first >> 4) & 3;
  out->type = static_cast<quic_type>(out->version == QUIC_V2 ? (bits + 3) & 3 : bits);
  out->start = *at;
  if (out->type == QUIC_RETRY) {
    out->pn_offset = out->end = *at = len;
    return 1;
  }
  uint64_t token = 0, length = 0;
  if (out->type == QUIC_INITIAL && (!varint(in, &token) || !in.skip(token))) return 0;
  if (!varint(in, &length) || length > in.left()) return 0;
  out->pn_offset = *at + in.pos;
  out->end = *at = out->pn_offset + length;
  return 1;
}

void quic_assembly_clear(quic_assembly *a) {
  a->prefix = 0;
  std::memset(a->have, 0, sizeof a->have);
}

void quic_assembly_add(quic_assembly *a, uint64_t offset, const uint8_t *bytes, size_t len) {
  if (offset >= QUIC_HELLO_ROOM) return;
  const size_t from = static_cast<size_t>(offset);
  const size_t to = len < QUIC_HELLO_ROOM - from ? from + len : QUIC_HELLO_ROOM;
  for (size_t i = from; i < to; ++i) {
    if (held(a, i)) continue;
    a->data[i] = bytes[i - from];
    a->have[i / 64] |= uint64_t{1} << (i % 64);
  }
  while (a->prefix < QUIC_HELLO_ROOM && held(a, a->prefix)) ++a->prefix;
}

int quic_open_initial(const quic_keys *keys, const uint8_t *d, const quic_packet *p,
                      int64_t largest_pn, uint8_t *scratch, size_t room, const uint8_t **frames,
                      size_t *frames_len, uint64_t *pn) {
  const size_t size = p->end - p->start, pn_at = p->pn_offset - p->start;
  if (p->type != QUIC_INITIAL || size > room || p->end - p->pn_offset < PN_MAX + QUIC_SAMPLE)
    return 0;
  std::memcpy(scratch, d + p->start, size);
  uint8_t mask[5];
  if (!quic_hp_mask(keys, scratch + pn_at + PN_MAX, mask)) return 0;
  scratch[0] ^= mask[0] & 0x0f;
  const size_t pn_len = (scratch[0] & 3) + 1u;
  uint64_t truncated = 0;
  for (size_t i = 0; i < pn_len; ++i) {
    scratch[pn_at + i] ^= mask[1 + i];
    truncated = truncated << 8 | scratch[pn_at + i];
  }
  const size_t header = pn_at + pn_len;
  if (size - header < QUIC_TAG) return 0;
  const size_t plain = size - header - QUIC_TAG;
  *pn = decode_pn(largest_pn, truncated, pn_len);
  if (!quic_open(keys, *pn, scratch, header, scratch + header, plain, scratch + header + plain))
    return 0;
  *frames = scratch + header;
  *frames_len = plain;
  return 1;
}

int quic_read_frames(const uint8_t *frames, size_t len, quic_assembly *a) {
  byte_cursor in(frames, len);
  while (in.left() > 0) {
    uint64_t type = 0;
    if (!varint(in, &type)) return 0;
    switch (type) {
      case FRAME_PADDING:
      case FRAME_PING:
        break;
      case FRAME_ACK:
      case FRAME_ACK_ECN:
        if (!ack_frame(in, type == FRAME_ACK_ECN)) return 0;
        break;
      case FRAME_CRYPTO: {
        uint64_t offset = 0, n = 0;
        if (!varint(in, &offset) || !varint(in, &n) || n > in.left()) return 0;
        quic_assembly_add(a, offset, in.data + in.pos, static_cast<size_t>(n));
        in.skip(n);
        break;
      }
      case FRAME_CLOSE: {
        uint64_t reason = 0;
        if (!skip_varints(in, 2) || !varint(in, &reason) || !in.skip(reason)) return 0;
        break;
      }
      default:
        return 0;
    }
  }
  return 1;
}

int quic_hello_name(const quic_assembly *a, std::string_view *name) {
  return tls_client_hello(a->data, a->prefix, a->prefix == QUIC_HELLO_ROOM, name);
}
