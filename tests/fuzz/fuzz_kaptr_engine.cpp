// Fuzz target: a run of captured frames through the driver's engine, from
// the link layer to TCP reassembly and the application parsers, with the
// monitor's address records and the clock mixed in. The engine is tiny
// (a few connections, small stream buffers) so that every table fills and
// every limit is reached within one input.
//
// The input is a list of chunks: one op byte, a two-byte big-endian length,
// then that many bytes (cut at the input's end).
//   op & 3 == 0, 1: a frame; (op >> 2) & 3 picks the link type
//   op & 3 == 2:    an address record or a host block record from the
//                   monitor (its bytes as sent)
//   op & 3 == 3:    time passes by (op >> 2) seconds, then a tick
// Every frame also goes through decode_frame under all three link types.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "engine/engine.h"
#include "kaptr_fuzz_engine.h"
#include "wire/frame.h"
#include "proto/device_records.h"

namespace {

const int LINKS[4] = {LINK_ETHERNET, LINK_ETHERNET, LINK_RAW, LINK_LINUX_SLL};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  engine_options o = kaptr_fuzz::options(
      {.connections = 8, .stream_buffer = 256, .stream_memory = 1024, .hold_bytes = 2048,
       .hold_memory = 4096, .hold_ms = 1000, .quic_connections = 8, .blocked_addresses = 8,
       .radius_pending = 4, .dns_names = 8, .host_blocks = 4});
  o.enforce = true;
  o.idle_timeout_s = 5;
  o.reset_check_ms = 1000;
  kaptr_fuzz::start(o);
  static const uint8_t local[4] = {198, 51, 100, 1};
  engine_local_address(local);

  int64_t now_us = 1700000000LL * 1000000;
  size_t at = 0;
  while (at + 3 <= size) {
    const uint8_t op = data[at];
    size_t len = static_cast<size_t>(data[at + 1]) << 8 | data[at + 2];
    at += 3;
    if (len > size - at) len = size - at;
    const uint8_t *chunk = data + at;
    at += len;
    switch (op & 3) {
      case 0:
      case 1: {
        frame_view v;
        for (int link : {LINK_ETHERNET, LINK_RAW, LINK_LINUX_SLL}) {
          if (decode_frame(link, chunk, len, &v) == FRAME_OK &&
              (v.payload_len > len || v.payload_len > v.payload_wire ||
               (v.payload_len && (v.payload < chunk || v.payload + v.payload_len > chunk + len))))
            std::abort();  // a payload outside the captured bytes
        }
        now_us += 1000;
        // The wire length is at least what was captured; a longer one says
        // the capture cut the frame.
        engine_frame(now_us, LINKS[(op >> 2) & 3], chunk, len, len + ((op >> 4) & 1) * 100);
        break;
      }
      case 2: {
        device_address a;
        if (decode_device_address(chunk, len, &a)) engine_address(&a);
        device_host_block b;
        if (decode_device_host_block(chunk, len, &b)) engine_host_block(&b);
        break;
      }
      case 3:
        now_us += static_cast<int64_t>(op >> 2) * 1000000;
        engine_tick(now_us);
        if (op & 0x80) engine_quarter();
        break;
    }
  }
  engine_flush(now_us + 1000000);
  engine_stop();
  return 0;
}
