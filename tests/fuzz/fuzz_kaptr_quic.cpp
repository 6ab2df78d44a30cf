// Fuzz target: QUIC datagrams through the driver's QUIC reading, and
// through the engine with a blocked site so that every answer is built.
// Random bytes never pass the AEAD tag, so besides raw datagrams (header
// walk, header protection, opening) the input can be Initial payloads
// that the target seals itself with a fixed connection id: then the frame
// walk, the CRYPTO assembly and the ClientHello reader see the bytes.
//
// The first byte: bit 0 picks v2 over v1, bit 1 raw datagrams over sealed
// payloads. Then chunks: one op byte, a two-byte big-endian length, that
// many bytes (cut at the input's end). op bit 0: the client's datagram is
// left unpadded (a new connection then is not taken); op >> 4: seconds
// that pass before it (then a tick).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "apps/quic.h"
#include "engine/engine.h"
#include "kaptr_fuzz_engine.h"
#include "proto/device_records.h"
#include "wire/frame.h"
#include "wire/udp_frame.h"

namespace {

constexpr size_t DATAGRAM_MAX = 4096;
const uint8_t CLIENT_MAC[6] = {0x00, 0xa0, 0xc9, 0x11, 0x22, 0x33};
const uint8_t SERVER_MAC[6] = {0x00, 0x1b, 0x21, 0xaa, 0xbb, 0xcc};
const uint8_t CLIENT_IP[4] = {198, 51, 100, 7}, SERVER_IP[4] = {203, 0, 113, 5};
const quic_cid DCID = {8, {0x83, 0x94, 0xc8, 0xf0, 0x3e, 0x51, 0x57, 0x08}};
const quic_cid SCID = {4, {0xc1, 0xc2, 0xc3, 0xc4}};

// The reading as the engine does it, without the table: every Initial
// opened with its own id's client keys, frames into one assembly.
void read_direct(const uint8_t *d, size_t len, quic_assembly *a, int64_t *largest) {
  static uint8_t scratch[DATAGRAM_MAX];
  size_t at = 0;
  quic_packet p;
  while (quic_next_packet(d, len, &at, &p) == 1) {
    if (p.end > len || p.start >= p.end || at > len) std::abort();
    if (p.type != QUIC_INITIAL) continue;
    quic_keys client;
    if (!quic_initial_keys(p.version, p.dcid.bytes, p.dcid.len, &client, nullptr)) continue;
    const uint8_t *frames = nullptr;
    size_t frames_len = 0;
    uint64_t pn = 0;
    if (!quic_open_initial(&client, d, &p, *largest, scratch, sizeof scratch, &frames,
                           &frames_len, &pn))
      continue;
    if (frames < scratch || frames + frames_len > scratch + sizeof scratch) std::abort();
    if (static_cast<int64_t>(pn) > *largest) *largest = static_cast<int64_t>(pn);
    quic_read_frames(frames, frames_len, a);
    std::string_view name;
    if (quic_hello_name(a, &name) == PARSE_FOUND && !name.empty()) {
      const auto *n = reinterpret_cast<const uint8_t *>(name.data());
      if (n < a->data || n + name.size() > a->data + a->prefix) std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  const uint32_t version = data[0] & 1 ? QUIC_V2 : QUIC_V1;
  const bool raw = data[0] & 2;

  // Every answer must be a whole frame the parser reads back.
  engine_options o = kaptr_fuzz::options(
      {.connections = 4, .stream_buffer = 256, .stream_memory = 1024, .hold_bytes = 1024,
       .hold_memory = 4096, .quic_connections = 4, .blocked_addresses = 4, .radius_pending = 2,
       .dns_names = 4, .host_blocks = 4},
      kaptr_fuzz::inject<42>);
  o.enforce = true;
  kaptr_fuzz::start(o);
  uint8_t raw_address[DEVICE_ADDRESS_SIZE];
  encode_device_address(raw_address, DEV_SITE_BLOCK, "203.0.113.5", 2);
  device_address block;
  if (decode_device_address(raw_address, sizeof raw_address, &block) == 1) engine_address(&block);

  static quic_assembly assembly;
  quic_assembly_clear(&assembly);
  int64_t largest = -1;
  int64_t now_us = 1700000000LL * 1000000;
  static uint8_t packet[DATAGRAM_MAX], frame[DATAGRAM_MAX + 64];
  quic_keys client;
  quic_initial_keys(version, DCID.bytes, DCID.len, &client, nullptr);

  size_t at = 1;
  uint32_t pn = 0;
  while (at + 3 <= size) {
    const uint8_t op = data[at];
    size_t len = static_cast<size_t>(data[at + 1]) << 8 | data[at + 2];
    at += 3;
    if (len > size - at) len = size - at;
    const uint8_t *chunk = data + at;
    at += len;
    if (op >> 4) {
      now_us += static_cast<int64_t>(op >> 4) * 1000000;
      engine_tick(now_us);
    }
    const uint8_t *d = chunk;
    size_t d_len = len;
    if (!raw) {
      d_len = quic_build_initial(packet, sizeof packet, version, &client, &DCID, &SCID, pn++, chunk,
                                 len, op & 1 ? 0 : 1200);
      if (!d_len) continue;
      d = packet;
    }
    read_direct(d, d_len, &assembly, &largest);
    const size_t f_len = build_udp_datagram(frame, sizeof frame, CLIENT_MAC, SERVER_MAC, CLIENT_IP,
                                            SERVER_IP, 50000, op & 2 ? 4433 : 443, d, d_len);
    now_us += 1000;
    if (f_len) engine_frame(now_us, LINK_ETHERNET, frame, f_len, f_len);
  }
  engine_flush(now_us);
  engine_stop();
  return 0;
}
