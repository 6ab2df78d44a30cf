// Clock-driven work, run once per pass of the main loop: the quarter-hour
// work, the nightly work and the per-minute work, each at most once in its
// period, by the local clock (platform/clock.h).
#pragma once

// Arms both latches and forgets the last minute seen: the state of a
// fresh start.
void scheduler_start();
void scheduler_tick();
