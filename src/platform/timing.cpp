// Sleeps. An alertable wait is where the console pipe's outstanding reads
// and writes complete; until the pipe server registers requests there is
// nothing to complete, and the wait is a plain sleep of the same length.
#include "platform/timing.h"

#include <chrono>
#include <thread>

void plain_sleep(int ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void alertable_wait(int ms) { plain_sleep(ms); }
