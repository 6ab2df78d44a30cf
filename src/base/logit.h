// Text logs: each line starts with the local date and time, is appended to
// its file and flushed at once.
#pragma once
#include <atomic>

struct log_file;
using LOGHANDLE = log_file *;

// Opens (appending, creating when missing) the log; null when it cannot be
// opened. The mode is always 1.
LOGHANDLE logit_init(const char *path, int mode);
// One line; a format's own trailing newline is not doubled. A null handle
// writes nothing.
void logit(LOGHANDLE log, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void logit_close(LOGHANDLE *log);
// With on, every line written to the log is also printed on standard error
// (the foreground mode, where the terminal is the operator's only view).
void logit_echo(LOGHANDLE log, int on);
// The same for a handle that another thread may be reading meanwhile.
inline void logit_close(std::atomic<LOGHANDLE> *log) {
  LOGHANDLE handle = log->exchange(nullptr);
  logit_close(&handle);
}
