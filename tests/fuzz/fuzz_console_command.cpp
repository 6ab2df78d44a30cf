// Fuzz target: one command message, from the console pipe or from the
// command queue, through the dispatcher the monitor runs, against a real
// store in a folder of its own. The first input byte says which source
// (and so which buffer the message arrives in); the rest is the message.
//
// The program is linked with the sleeps and the console's reply buffer
// wrapped (tests/CMakeLists.txt): the waits that let the monitor's caches
// settle would make each run take half a second, and without a console on
// the pipe the queries would write no reply at all. The reply goes to a
// buffer of exactly the console's size, so a reply past it is caught.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "base/logs.h"
#include "console/commands.h"
#include "device/channel.h"
#include "platform/msgqueue.h"
#include "proto/console_records.h"
#include "store/store.h"
#include "support/temp_install.h"
#include "tracking/tracking.h"

// The linker wraps the functions by their mangled names.
extern "C" void __wrap__Z11plain_sleepi(int) {}

namespace {
std::unique_ptr<char[]> reply(new char[CONSOLE_OUT_SIZE]);
}  // namespace

extern "C" char *__wrap__Z20console_reply_bufferv() { return reply.get(); }
extern "C" int __wrap__Z19console_write_replyv() {
  if (!std::memchr(reply.get(), 0, CONSOLE_OUT_SIZE)) std::abort();  // an unterminated reply
  return 1;
}

namespace {

int driver_side = -1;

void set_up_once() {
  static std::unique_ptr<temp_install> install;
  if (install) return;
  isolate_network();  // blocking a site by name looks it up; keep that local
  install = std::make_unique<temp_install>();
  install->apply_env();
  verbose = 0;
  err_log = logit_init("/dev/null", 1);
  install->sql(
      "INSERT INTO IPLicMask (Mask) VALUES ('198.051.100.XXX');"
      "INSERT INTO KeyWords (KeyWordGroup, KeyWord) VALUES ('GAMES', 'poker');"
      "INSERT INTO Users (Name, Password, CapabilityCode) VALUES ('ann', 's3cret', 3);");
  store_start(install->install_dir.c_str());
  tracking_start();
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pair) == 0) {
    device_attach(pair[0]);
    driver_side = pair[1];
  }
}

// The flushes write address records to the driver; they are read away so
// the monitor's writes never wait on a full socket.
void drain_driver_side() {
  uint8_t buf[64];
  while (driver_side >= 0 && recv(driver_side, buf, sizeof buf, MSG_DONTWAIT) > 0) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return 0;
  set_up_once();
  const int from_pipe = data[0] & 1;
  // The pipe's buffer holds CONSOLE_IN_SIZE bytes and a zero; the queue's
  // MSG_BUFFER_SIZE and a zero. Longer messages are cut (pipe) or dropped
  // (queue) before they get here.
  const size_t capacity = from_pipe ? CONSOLE_IN_SIZE : MSG_BUFFER_SIZE;
  size_t len = size - 1;
  if (len > capacity) {
    if (!from_pipe) return 0;
    len = capacity;
  }
  std::vector<char> message(capacity + 1, 0);
  std::memcpy(message.data(), data + 1, len);
  process_command_message(message.data(), from_pipe);
  drain_driver_side();
  return 0;
}
