// Fuzz target: one driver record of any length and content, decoded and
// dispatched against a real store, as the main loop does with what the
// driver sends.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/logs.h"
#include "capture/events.h"
#include "device/channel.h"
#include "store/store.h"
#include "support/temp_install.h"
#include "tracking/masks.h"
#include "tracking/prefixes.h"
#include "tracking/tracking.h"

namespace {

int driver_side = -1;

void set_up_once() {
  static std::unique_ptr<temp_install> install;
  if (install) return;
  isolate_network();  // host names in records are looked up; keep that local
  install = std::make_unique<temp_install>();
  install->apply_env();
  verbose = 0;
  err_log = logit_init("/dev/null", 1);
  install->sql("INSERT INTO IPLicMask (Mask) VALUES ('198.051.100.XXX')");
  store_start(install->install_dir.c_str());
  tracking_start();
  // Local IPv6 workstations, so that the merge by MAC runs too.
  std::vector<ip_prefix> prefixes;
  std::vector<std::string> bad;
  parse_ip_prefix_list("2001:db8::/32", &prefixes, &bad);
  set_local_ipv6_prefixes(prefixes);
  WORKMODE = 2;  // external workstations too: more of the paths run
  std::strcpy(AUTOBLOCK, "ab");
  std::strcpy(BLOCKLIST, "GAMES\nCASINO\n");
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pair) == 0) {
    device_attach(pair[0]);
    driver_side = pair[1];
  }
}

// What the monitor wrote to the driver is read away so its writes never
// wait on a full socket.
void drain_driver_side() {
  uint8_t buf[64];
  while (driver_side >= 0 && recv(driver_side, buf, sizeof buf, MSG_DONTWAIT) > 0) {
  }
}

}  // namespace

namespace {

// The IPv6 forms: the record, its charge figures, and the monitor's
// IPv6 address record and DEV_INIT forms, each read from the same bytes.
// A record whose type word is an IPv6 form is dispatched as one, so the
// IPv6 paths run from the dispatch below too.
void decode_ipv6_forms(const uint8_t *data, size_t size) {
  device_event6 ev6;
  if (decode_device_event6(data, size, &ev6) && (ev6.type & 0xff) == 'N') {
    device_charge6 charge;
    decode_device_charge6(ev6.text, &charge);
  }
  device_address6 address;
  decode_device_address6(data, size, &address);
  device_command command;
  if (decode_device_command(data, size, &command)) device_init_forms(&command);
}

}  // namespace

namespace {

// The host record and the host block record: what decodes encodes back to
// the same bytes (a host record up to its terminator and padding).
void decode_host_forms(const uint8_t *data, size_t size) {
  device_host host;
  if (decode_device_host(data, size, &host)) {
    uint8_t again[DEVICE_EVENT_SIZE];
    const size_t n = encode_device_host(again, host.source, host.name);
    if (n == 0 || n > DEVICE_EVENT_SIZE || std::memcmp(again, data, DEV_HOST_NAME_OFFSET + 1) != 0)
      std::abort();
  }
  device_host_block block;
  if (decode_device_host_block(data, size, &block)) {
    uint8_t again[DEVICE_HOST_BLOCK_MAX];
    const size_t n = encode_device_host_block(again, block.code, block.pattern, block.value);
    if (n != size || std::memcmp(again, data, n) != 0) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  set_up_once();
  decode_host_forms(data, size);
  device_event ev;
  decode_device_event(data, size, &ev);
  if (size > 10) dispatch_device_event(&ev);
  // The same bytes once more as the IPv6 form of their letter.
  if (size > 10) {
    uint8_t copy[DEVICE_EVENT_SIZE] = {};
    const size_t n = size < sizeof copy ? size : sizeof copy;
    std::memcpy(copy, data, n);
    copy[1] = 0x06;
    decode_device_event(copy, n, &ev);
    dispatch_device_event(&ev);
  }
  decode_ipv6_forms(data, size);
  drain_driver_side();
  return 0;
}
