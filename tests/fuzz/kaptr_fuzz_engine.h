// The driver's engine as the fuzz targets start it: each target's own
// limits (small, so that its tables fill within one input), a sink and an
// inject function that abort on a record or a frame the engine must never
// make.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "engine/engine.h"
#include "proto/device_records.h"

namespace kaptr_fuzz {

// A record longer than the device's record size would be cut by the
// socket: the engine must never make one, nor a host record that does not
// decode.
inline void sink(const uint8_t *record, size_t len, void *) {
  if (len > DEVICE_EVENT_SIZE) std::abort();
  device_host host;
  if (len >= 2 && (record[0] | record[1] << 8) == DEV_HOST_RECORD &&
      !decode_device_host(record, len, &host))
    std::abort();
}

// An injected frame is at least Least bytes and fits an Ethernet frame.
template <size_t Least>
int inject(const uint8_t *, size_t len, void *) {
  if (len < Least || len > 1514) std::abort();
  return 1;
}

// The options of a target: its limits, the sink and the inject above.
inline engine_options options(const engine_limits &limits, inject_fn inject = kaptr_fuzz::inject<1>) {
  engine_options o;
  o.limits = limits;
  o.sink = sink;
  o.inject = inject;
  o.host_records = true;
  return o;
}

inline void start(const engine_options &o) {
  if (!engine_start(&o)) std::abort();
}

}  // namespace kaptr_fuzz
