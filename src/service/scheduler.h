// Clock-driven work, run once per pass of the main loop.
#pragma once

extern int minute_count;

void scheduler_tick();
