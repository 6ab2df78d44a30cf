// Volume counters and the 'U' record: counters 0-11 in pairs of packets
// and bytes, 12 and 13 always zero.
#include "engine/volume_counters.h"

#include "engine/event_records.h"

namespace {

uint32_t counters[14];

bool either_port(const frame_view *f, uint16_t port) {
  return f->src_port == port || f->dst_port == port;
}

}  // namespace

void volume_reset() {
  for (uint32_t &c : counters) c = 0;
}

void volume_count(volume_class what, size_t wire_len) {
  const int i = 2 * static_cast<int>(what);
  ++counters[i];
  counters[i + 1] += static_cast<uint32_t>(wire_len);  // modulo 2^32, as the monitor reads it
}

volume_class volume_class_of(const frame_view *f, bool web_stream) {
  if (web_stream || either_port(f, 80) || either_port(f, 443) || either_port(f, 8080) ||
      either_port(f, 3128))
    return VOLUME_WEB;
  if (either_port(f, 20) || either_port(f, 21)) return VOLUME_FTP;
  if (either_port(f, 70)) return VOLUME_GOPHER;
  if (either_port(f, 23)) return VOLUME_TELNET;
  return VOLUME_ALL;
}

void volume_send() {
  device_event ev;
  event_init(&ev, 'U', KAPTR_PASSED, nullptr, nullptr, nullptr, 0);
  event_send(&ev, event_put_counters(&ev, counters));
}
