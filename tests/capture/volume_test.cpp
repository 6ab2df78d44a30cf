// Traffic volume reports ('U' records): each becomes one VolStats row of the
// traffic since the previous report, stamped with the last quarter mark.
#include "capture/volume.h"

#include <array>
#include <cstring>
#include <ctime>
#include <iterator>
#include <string>
#include <vector>

#include "base/byte_cursor.h"
#include "platform/clock.h"
#include "support/scripted_driver.h"
#include "tracking/tracking_fixture.h"

namespace {

using counters = std::array<uint32_t, VOLUME_COUNTERS>;

// The columns of a row, in table order, '|'-separated.
constexpr const char *ROW =
    "SELECT \"When\"||'|'||DateInt||'|'||TimeInt||'|'||TotalPkts||'|'||TotalBytes||'|'||"
    "IPPkts||'|'||IPBytes||'|'||WWWPkts||'|'||WWWBytes||'|'||FtpPkts||'|'||FtpBytes||'|'||"
    "TelnetPkts||'|'||TelnetBytes||'|'||GopherPkts||'|'||GopherBytes FROM VolStats "
    "ORDER BY rowid LIMIT 1 OFFSET ";

class volume : public tracking_test {
 protected:
  void SetUp() override {
    tracking_test::SetUp();
    // As at load: no report seen, no quarter mark passed.
    std::memset(last_volume_counters, 0, sizeof last_volume_counters);
    volume_date_text[0] = 0;
    volume_time_text[0] = 0;
    volume_time_record = std::tm{};
  }
  void TearDown() override {
    clock_set(0);
    tracking_test::TearDown();
  }

  // One 'U' record through the dispatcher; its payload as the handler left it.
  static device_event report(const counters &c) {
    std::vector<uint8_t> rec = make_volume_record(c);
    device_event ev;
    decode_device_event(rec.data(), rec.size(), &ev);
    dispatch_device_event(&ev);
    return ev;
  }

  long long rows() const { return q("SELECT count(*) FROM VolStats"); }
  std::string row(int n) const { return qt(ROW + std::to_string(n)); }

  // The clock at a local date and time, and the quarter mark's refresh.
  static void quarter_mark(int year, int month, int day, int hour, int minute) {
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_isdst = -1;
    clock_set(std::mktime(&t));
    refresh_time_strings();
  }
};

// Every counter distinct, so a counter stored in the wrong column shows.
counters numbered(uint32_t base, uint32_t step) {
  counters c{};
  for (int i = 0; i < VOLUME_COUNTERS; ++i) c[i] = base + step * static_cast<uint32_t>(i);
  return c;
}

TEST_F(volume, RowsHoldTheTrafficSinceThePreviousReport) {
  quarter_mark(1999, 3, 5, 9, 30);
  const std::string when = "03/05/99 09:30:00|19990305|930|";
  counters restarted = numbered(5000, 100);
  restarted[1] = 40;    // bytes: the driver restarted its counters
  restarted[11] = 7;    // TELNET bytes likewise
  counters wrapped = restarted;
  wrapped[0] = 0xfffffff0u;
  counters past_wrap = wrapped;
  past_wrap[0] = 0x10;  // 32 packets across the 32-bit wrap

  struct step {
    const char *name;
    counters in;
    std::string row;  // columns: Total, IP, WWW, Ftp, Telnet, Gopher (packets, bytes)
  };
  const step steps[] = {
      {"first report: the running totals", numbered(1000, 10),
       "1000|1010|1020|1030|1040|1050|1060|1070|1100|1110|1080|1090"},
      {"unchanged counters", numbered(1000, 10), "0|0|0|0|0|0|0|0|0|0|0|0"},
      {"growth", numbered(5000, 100),
       "4000|4090|4180|4270|4360|4450|4540|4630|4900|4990|4720|4810"},
      {"counters restarted", restarted, "0|-5060|0|0|0|0|0|0|0|-6093|0|0"},
      {"near the top", wrapped, "-5016|0|0|0|0|0|0|0|0|0|0|0"},
      {"across the wrap", past_wrap, "32|0|0|0|0|0|0|0|0|0|0|0"},
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(steps[i].name);
    report(steps[i].in);
    ASSERT_EQ(rows(), static_cast<long long>(i + 1));
    EXPECT_EQ(row(static_cast<int>(i)), when + steps[i].row);
  }
}

TEST_F(volume, PayloadBecomesTheDifferencesAndUnusedCountersStayRaw) {
  report(numbered(100, 1));
  const device_event ev = report(numbered(150, 2));
  byte_cursor in(ev.text, VOLUME_PAYLOAD_SIZE);
  for (int i = 0; i < VOLUME_COUNTERS; ++i) {
    SCOPED_TRACE(i);
    const uint32_t raw = 150 + 2 * static_cast<uint32_t>(i);
    EXPECT_EQ(in.le32(), i < VOLUME_COUNTED ? 50 + static_cast<uint32_t>(i) : raw);
    EXPECT_EQ(last_volume_counters[i], raw);
  }
}

TEST_F(volume, StampIsTheLastQuarterMark) {
  report(numbered(1, 1));  // before the first quarter mark
  EXPECT_EQ(row(0), " |19000100|0|1|2|3|4|5|6|7|8|11|12|9|10");

  quarter_mark(2001, 12, 31, 23, 45);
  report(numbered(1, 1));
  clock_advance(14 * 60);  // the clock moves on; the stamp waits for the next mark
  report(numbered(1, 1));
  quarter_mark(2002, 1, 1, 0, 0);
  report(numbered(1, 1));

  EXPECT_EQ(row(1), "12/31/01 23:45:00|20011231|2345|0|0|0|0|0|0|0|0|0|0|0|0");
  EXPECT_EQ(row(2), row(1));
  EXPECT_EQ(row(3), "01/01/02 00:00:00|20020101|0|0|0|0|0|0|0|0|0|0|0|0|0");
}

TEST_F(volume, FailedInsertLosesOnlyItsOwnRow) {
  report(numbered(100, 0));
  db_fail_next(1);
  report(numbered(300, 0));
  EXPECT_EQ(rows(), 1);
  EXPECT_NE(log().find("Insert Failed @Write_utilization_db"), std::string::npos) << log();
  report(numbered(350, 0));
  ASSERT_EQ(rows(), 2);
  EXPECT_EQ(row(1), " |19000100|0|50|50|50|50|50|50|50|50|50|50|50|50");
}

TEST_F(volume, DebugModePrintsTheRowsCounters) {
  verbose = 1;
  testing::internal::CaptureStdout();
  report(numbered(1, 1));
  std::fflush(stdout);
  const std::string printed = testing::internal::GetCapturedStdout();
  verbose = 0;
  EXPECT_EQ(printed, "1 2 3 4 5 6 7 8 11 12 9 10\n");

  testing::internal::CaptureStdout();
  report(numbered(1, 1));
  std::fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

}  // namespace
