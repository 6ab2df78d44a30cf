// Traffic volume reports of the driver, and the date and time they are
// stamped with.
#pragma once
#include <cstdint>
#include <ctime>

// Refreshed at each quarter mark; empty (and all zero) until the first.
extern char volume_date_text[9];  // MM/DD/YY
extern char volume_time_text[9];  // HH:MM:SS
extern std::tm volume_time_record;

void refresh_time_strings();
void Write_utilization_db(uint8_t *payload);
