// Clock-driven work. Until the scheduler is built the clock does not
// advance (tracking_minute_tick is not called) and no periodic work runs.
#include "service/scheduler.h"

void scheduler_tick() {}
