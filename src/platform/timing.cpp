// Placeholder: replaced by the real implementation.
#include "platform/timing.h"
#include <thread>
void plain_sleep(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
void alertable_wait(int ms) { plain_sleep(ms); }
