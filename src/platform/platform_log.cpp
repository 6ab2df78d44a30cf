// Placeholder: replaced by the real implementation.
#include "platform/platform_log.h"
void platform_set_log(platform_log_fn) {}
void platform_log(const char *, ...) {}
