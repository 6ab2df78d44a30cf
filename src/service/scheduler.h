// Clock-driven work, run once per pass of the main loop.
#pragma once

void scheduler_tick();
