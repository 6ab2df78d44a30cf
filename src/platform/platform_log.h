// Where the platform layer sends its own diagnostic lines. The service
// points it at err.log once that is open; until then lines go to stderr.
#pragma once

using platform_log_fn = void (*)(const char *line);

void platform_set_log(platform_log_fn fn);
void platform_log(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
