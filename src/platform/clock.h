// The local wall clock the monitor's periodic work and the dates and times
// of its rows are taken from. A test can set it and step it, so that a
// quarter hour or a night passes without waiting.
#pragma once
#include <ctime>

std::time_t clock_now();
// The local time of clock_now().
void clock_local(std::tm *out);

// From now on the clock stands at t (a test's clock), until it is set
// again or released with clock_set(0).
void clock_set(std::time_t t);
// Moves a set clock on; the real clock is not moved.
void clock_advance(int seconds);
