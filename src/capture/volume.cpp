// Traffic volume reports; dropped until volume statistics are built. The
// texts they are stamped with follow the clock a quarter hour at a time.
#include "capture/volume.h"

#include <cstdio>

#include "platform/clock.h"

char volume_date_text[9];
char volume_time_text[9];
std::tm volume_time_record;

void refresh_time_strings() {
  std::tm now{};
  clock_local(&now);
  std::snprintf(volume_date_text, sizeof volume_date_text, "%02d/%02d/%02d", (now.tm_mon + 1) % 100,
                now.tm_mday % 100, now.tm_year % 100);
  std::snprintf(volume_time_text, sizeof volume_time_text, "%02d:%02d:%02d", now.tm_hour % 100,
                now.tm_min % 100, now.tm_sec % 100);
  volume_time_record = std::tm{};
  volume_time_record.tm_year = now.tm_year;
  volume_time_record.tm_mon = now.tm_mon;
  volume_time_record.tm_mday = now.tm_mday;
  volume_time_record.tm_hour = now.tm_hour;
  volume_time_record.tm_min = now.tm_min;
}

void Write_utilization_db(uint8_t *) {}
