// Sleeps. An alertable wait is where the console pipe's outstanding reads
// and writes complete, on this thread, as they did in SleepEx; with none
// outstanding it is a plain sleep of the same length.
#include "platform/timing.h"

#include <chrono>
#include <thread>

#include "platform/pipe.h"

void plain_sleep(int ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void alertable_wait(int ms) { pipe_run_completions(ms); }
