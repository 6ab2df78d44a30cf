// Text logs ("err.log", "charge.log"): appended, one time-stamped line per
// call, flushed at once so that a crash loses nothing already logged.
#include "base/logit.h"

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

struct log_file {
  FILE *fp = nullptr;
  // The service and console control handlers run on threads of their own
  // and log too; one line must never interleave with another.
  std::mutex lock;
  bool echo = false;
  log_file *next_closed = nullptr;
};

namespace {
// Closed handles stay reachable here for the rest of the process.
std::mutex closed_lock;
log_file *closed_logs = nullptr;
}  // namespace

LOGHANDLE logit_init(const char *path, int /*mode: always 1, append*/) {
  if (!path || !*path) return nullptr;
  // "e": close-on-exec, so that the programs the service starts (systemctl)
  // do not inherit the log.
  FILE *fp = std::fopen(path, "ae");
  if (!fp) return nullptr;
  auto *log = new log_file;
  log->fp = fp;
  return log;
}

void logit(LOGHANDLE log, const char *fmt, ...) {
  if (!log || !fmt) return;

  std::va_list args;
  va_start(args, fmt);
  std::va_list again;
  va_copy(again, args);
  char small[512];
  int n = std::vsnprintf(small, sizeof small, fmt, args);
  va_end(args);
  std::string message;
  if (n < 0) {
    message = "(unformattable log message)";
  } else if (static_cast<size_t>(n) < sizeof small) {
    message.assign(small, static_cast<size_t>(n));
  } else {
    message.resize(static_cast<size_t>(n) + 1);
    std::vsnprintf(message.data(), message.size(), fmt, again);
    message.resize(static_cast<size_t>(n));
  }
  va_end(again);

  // Some callers end their formats in "\n" and most do not: every line ends
  // in exactly one.
  if (message.empty() || message.back() != '\n') message.push_back('\n');

  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S ", &local);

  std::lock_guard<std::mutex> guard(log->lock);
  if (!log->fp) return;
  bool written = std::fputs(stamp, log->fp) >= 0 &&
                 std::fwrite(message.data(), 1, message.size(), log->fp) == message.size() &&
                 std::fflush(log->fp) == 0;
  // A line the file did not take (its filesystem is full, say) still goes
  // somewhere: standard error is the service manager's journal.
  if (!written) std::clearerr(log->fp);
  if (!written || log->echo) {
    std::fputs(stamp, stderr);
    std::fwrite(message.data(), 1, message.size(), stderr);
    std::fflush(stderr);
  }
}

void logit_echo(LOGHANDLE log, int on) {
  if (!log) return;
  std::lock_guard<std::mutex> guard(log->lock);
  log->echo = on != 0;
}

// The handle itself is kept: the control handler's thread may still hold
// it and log while the main thread closes the log at shut-down. A closed
// handle writes nothing.
void logit_close(LOGHANDLE *log) {
  if (!log || !*log) return;
  {
    std::lock_guard<std::mutex> guard((*log)->lock);
    if ((*log)->fp) std::fclose((*log)->fp);
    (*log)->fp = nullptr;
  }
  {
    std::lock_guard<std::mutex> guard(closed_lock);
    (*log)->next_closed = closed_logs;
    closed_logs = *log;
  }
  *log = nullptr;
}
