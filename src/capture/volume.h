// Traffic volume reports of the driver, and the date and time they are
// stamped with.
#pragma once
#include <cstddef>
#include <cstdint>
#include <ctime>

// Refreshed at each quarter mark; empty (and all zero) until the first.
extern char volume_date_text[9];  // MM/DD/YY
extern char volume_time_text[9];  // HH:MM:SS
extern std::tm volume_time_record;

void refresh_time_strings();

// A 'U' payload: fourteen 32-bit little-endian running counters; 0 to 11
// are packets and bytes (all, IP, web, FTP, GOPHER, TELNET), 12 and 13 unused.
constexpr int VOLUME_COUNTERS = 14;
constexpr int VOLUME_COUNTED = 12;
constexpr size_t VOLUME_PAYLOAD_SIZE = VOLUME_COUNTERS * 4;

// The raw counters of the previous report; all zero until the first.
extern uint32_t last_volume_counters[VOLUME_COUNTERS];

// Turns counters 0 to 11 of the payload, in place, into the traffic since the
// previous report (32-bit wrap-around), and keeps the raw values for the next.
void volume_delta(uint8_t *payload);
// One VolStats row of the differences, stamped with the last quarter mark.
void Write_utilization_db(uint8_t *payload);
