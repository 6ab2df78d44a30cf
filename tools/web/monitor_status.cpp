// The monitor seen from outside: its console pipe and its command queue.
#include "monitor_status.h"

#include <fcntl.h>
#include <mqueue.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "platform/paths.h"
#include "proto/console_records.h"

namespace {

// Between two consoles the monitor takes the pipe's file away for two
// passes of its loop before it makes it anew.
constexpr auto PIPE_GAP = std::chrono::milliseconds(600);

bool pipe_file_there() {
  struct stat st {};
  return lstat(pipe_path(CONSOLE_PIPE_NAME).c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

}  // namespace

long queue_waiting() {
  const mqd_t q = mq_open(queue_name(COMMAND_QUEUE).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (q == static_cast<mqd_t>(-1)) return -1;
  mq_attr attr{};
  const long n = mq_getattr(q, &attr) == 0 ? attr.mq_curmsgs : -1;
  mq_close(q);
  return n;
}

void monitor_status(monitor_state *out) {
  out->running = pipe_file_there();
  if (!out->running) {
    std::this_thread::sleep_for(PIPE_GAP);
    out->running = pipe_file_there();
  }
  out->waiting = queue_waiting();
}

int wait_queue_empty(int timeout_ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    if (queue_waiting() <= 0) return 1;
    if (std::chrono::steady_clock::now() >= end) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}
