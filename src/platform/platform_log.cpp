// The platform layer's own diagnostics: to stderr until the service hands
// over a sink (err.log), and back to stderr when it takes the sink away.
#include "platform/platform_log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {
// Signal-waiting threads may log while the main thread swaps the sink.
std::atomic<platform_log_fn> sink{nullptr};
constexpr size_t LINE_SIZE = 1024;
}  // namespace

void platform_set_log(platform_log_fn fn) { sink.store(fn); }

void platform_log(const char *fmt, ...) {
  char line[LINE_SIZE];
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  if (n < 0) return;
  // Sinks write whole lines; a format's own line end is not passed on.
  size_t len = std::strlen(line);
  while (len > 0 && (line[len - 1] == '\n' || line[len - 1] == '\r')) line[--len] = 0;
  platform_log_fn fn = sink.load();
  if (fn)
    fn(line);
  else
    std::fprintf(stderr, "%s\n", line);
}
