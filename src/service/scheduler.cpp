// Clock-driven work. Until the scheduler is built the clock does not
// advance and no periodic work runs.
#include "service/scheduler.h"

int minute_count = 0;

void scheduler_tick() {}
