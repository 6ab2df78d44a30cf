// Traffic volume reports: the driver's running counters become the traffic
// since its previous report, one VolStats row each, stamped with the date
// and time of the last quarter mark.
#include "capture/volume.h"

#include <cstdio>
#include <string>

#include "base/byte_cursor.h"
#include "base/logs.h"
#include "platform/clock.h"
#include "store/store.h"
#include "base/byte_writer.h"

char volume_date_text[9];
char volume_time_text[9];
std::tm volume_time_record;
uint32_t last_volume_counters[VOLUME_COUNTERS];

void refresh_time_strings() {
  std::tm now{};
  clock_local(&now);
  // Unsigned and below 100, so each field is two digits and fits its text.
  auto two = [](int v) { return static_cast<unsigned>(v) % 100u; };
  std::snprintf(volume_date_text, sizeof volume_date_text, "%02u/%02u/%02u", two(now.tm_mon + 1),
                two(now.tm_mday), two(now.tm_year));
  std::snprintf(volume_time_text, sizeof volume_time_text, "%02u:%02u:%02u", two(now.tm_hour),
                two(now.tm_min), two(now.tm_sec));
  volume_time_record = std::tm{};
  volume_time_record.tm_year = now.tm_year;
  volume_time_record.tm_mon = now.tm_mon;
  volume_time_record.tm_mday = now.tm_mday;
  volume_time_record.tm_hour = now.tm_hour;
  volume_time_record.tm_min = now.tm_min;
}

namespace {

int32_t counter_at(const uint8_t *payload, int index) {
  byte_cursor in(payload + 4 * index, 4);
  return static_cast<int32_t>(in.le32());
}

}  // namespace

void volume_delta(uint8_t *payload) {
  uint32_t raw[VOLUME_COUNTERS];
  byte_cursor in(payload, VOLUME_PAYLOAD_SIZE);
  for (uint32_t &c : raw) c = in.le32();
  // Unsigned subtraction: a counter that wrapped still gives its traffic; one
  // the driver restarted gives a negative difference.
  for (int i = 0; i < VOLUME_COUNTED; ++i) put_le32(payload + 4 * i, raw[i] - last_volume_counters[i]);
  for (int i = 0; i < VOLUME_COUNTERS; ++i) last_volume_counters[i] = raw[i];
}

void Write_utilization_db(uint8_t *payload) {
  volume_delta(payload);
  // Column order of the row: TELNET (10, 11) comes before GOPHER (8, 9).
  static const int order[VOLUME_COUNTED] = {0, 1, 2, 3, 4, 5, 6, 7, 10, 11, 8, 9};
  int32_t v[VOLUME_COUNTED];
  for (int i = 0; i < VOLUME_COUNTED; ++i) v[i] = counter_at(payload, order[i]);

  const std::tm &when = volume_time_record;
  const std::string stamp = std::string(volume_date_text) + " " + volume_time_text;
  const int date = (when.tm_year + 1900) * 10000 + (when.tm_mon + 1) * 100 + when.tm_mday;
  const int time = when.tm_hour * 100 + when.tm_min;
  // "When" is quoted: unquoted it is a keyword of the SQL dialect.
  db_exec_query("INSERT INTO VolStats (\"When\",DateInt,TimeInt,TotalPkts,TotalBytes,IPPkts,"
                "IPBytes,WWWPkts,WWWBytes,FtpPkts,FtpBytes,TelnetPkts,TelnetBytes,GopherPkts,"
                "GopherBytes) values (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
                "Insert Failed @Write_utilization_db\n", kw_db,
                {stamp, date, time, v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8], v[9],
                 v[10], v[11]});
  vprint("%d %d %d %d %d %d %d %d %d %d %d %d\n", v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7],
         v[8], v[9], v[10], v[11]);
}
