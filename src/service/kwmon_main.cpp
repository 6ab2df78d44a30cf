// Placeholder: replaced by the real implementation.
#include "service/kwmon.h"
int KWmon_Main() { return 1; }
int system_start() { return 0; }
void system_shutdown() {}
