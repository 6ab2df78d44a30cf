// The process's own logs and its progress printing: err.log and charge.log
// in the installation folder, and the lines printed in the console modes.
// The service opens and closes them; every floor writes to them.
#pragma once
#include <atomic>
#include <cstdio>

#include "base/logit.h"

extern int verbose;  // 1 in the console modes: progress is printed
// Read by the control handler's thread too, hence atomic.
extern std::atomic<LOGHANDLE> err_log;
extern LOGHANDLE charge_log;

// The mode err.log and charge.log are made with, whatever the umask: they
// name workstations, users and the pages they opened, so they are for the
// monitor's account and its group only.
constexpr unsigned PROCESS_LOG_MODE = 0640;

// Opens one of the process's logs as logit_init does (appending), making a
// missing file with PROCESS_LOG_MODE; an existing file keeps its mode. Null
// when it cannot be opened.
LOGHANDLE process_log_open(const char *path);

// Prints only in the console modes.
#define vprint(...)                         \
  do {                                      \
    if (verbose) std::printf(__VA_ARGS__);  \
  } while (0)
