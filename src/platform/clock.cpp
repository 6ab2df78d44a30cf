#include "platform/clock.h"

#include <atomic>

namespace {
// 0: the real clock. Atomic: the control handler's thread may log.
std::atomic<std::time_t> fixed{0};
}  // namespace

std::time_t clock_now() {
  std::time_t t = fixed.load();
  return t != 0 ? t : std::time(nullptr);
}

void clock_local(std::tm *out) {
  std::time_t t = clock_now();
  localtime_r(&t, out);
}

void clock_set(std::time_t t) { fixed = t; }

void clock_advance(int seconds) {
  std::time_t t = fixed.load();
  if (t != 0) fixed = t + seconds;
}
