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

// Prints only in the console modes.
#define vprint(...)                         \
  do {                                      \
    if (verbose) std::printf(__VA_ARGS__);  \
  } while (0)
