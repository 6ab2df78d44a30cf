// The clock-driven work with the clock set by the test and stepped minute
// by minute: quarter marks (driver commands, the hourly timer event), the
// nightly work, minute_count, and surf sessions closed and booked.
#include <ctime>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "rules/events.h"
#include "service/scheduler.h"
#include "tracking/surftime.h"
#include "tracking/tracking_fixture.h"

namespace {

class scheduler : public tracking_test {
 protected:
  void SetUp() override {
    tracking_test::SetUp();
    scheduler_start();
  }
  void TearDown() override {
    clock_set(0);
    rules_stop();
    tracking_test::TearDown();
  }

  void at(int hour, int minute, int second = 0) {
    clock_set(local_time(2026, 12, 21, hour, minute, second));
  }

  // The driver's command codes written since the last call.
  std::vector<int> commands() {
    std::vector<int> out;
    uint8_t buf[64];
    for (;;) {
      ssize_t n = recv(tap[1], buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) return out;
      if (n == DEVICE_COMMAND_SIZE) out.push_back(buf[0] | buf[1] << 8);
    }
  }

  size_t count_in_log(const std::string &text) const {
    const std::string l = log();
    size_t n = 0;
    for (size_t p = l.find(text); p != std::string::npos; p = l.find(text, p + 1)) ++n;
    return n;
  }
};

TEST_F(scheduler, QuarterMarksWriteTheirCommandsAndTheHourlyEvent) {
  struct mark {
    int minute;
    std::vector<int> commands;
    bool timer;
  };
  const std::vector<int> one = {DEV_QUARTER, DEV_TICK};
  const std::vector<int> three = {DEV_QUARTER, DEV_TICK, DEV_TICK, DEV_TICK};
  const mark marks[] = {{0, three, true}, {15, one, false}, {30, one, false}, {45, three, false}};
  for (const mark &m : marks) {
    SCOPED_TRACE(m.minute);
    // The minute before re-arms the latch.
    if (m.minute == 0)
      at(9, 59, 30);
    else
      at(10, m.minute - 1, 30);
    scheduler_tick();
    commands();
    const size_t events = count_in_log("ev_trans timer = 100000");
    at(10, m.minute);
    for (int pass = 0; pass < 5; ++pass) {  // many passes in the minute: once
      scheduler_tick();
      clock_advance(7);
    }
    EXPECT_EQ(commands(), m.commands);
    EXPECT_EQ(count_in_log("ev_trans timer = 100000"), events + (m.timer ? 1 : 0));
  }
  EXPECT_EQ(count_in_log("ev_trans timer = "), 1u);

  // The first pass of the next minute re-arms it for the next mark only.
  at(10, 16);
  scheduler_tick();
  EXPECT_TRUE(commands().empty());
}

// A rule on the timer event that fires only at 140000 sees the value the
// quarter work sends.
TEST_F(scheduler, TheTimerEventCarriesTheHour) {
  t->sql("insert into RULES (RuleID, UserId, EventType, ObjType, ObjID, Freq, Thresh, Descript) "
         "values (1, 0, 10, 0, 0, 2, 140000, 'two in the afternoon')");
  testing::internal::CaptureStdout();
  ASSERT_EQ(ev_load_rules(0), 1);
  for (int hour : {0, 14, 23}) {
    SCOPED_TRACE(hour);
    at(hour == 0 ? 23 : hour - 1, 59);
    scheduler_tick();
    at(hour, 0);
    scheduler_tick();
    EXPECT_NE(log().find("ev_trans timer = " + std::to_string(hour * 10000) + "\n"),
              std::string::npos);
  }
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(q("select count(*) from Event"), 1);
  EXPECT_EQ(q("select TValue from Event where RuleID = 1"), 140000);
}

// The nightly work reloads every rule: each run logs the loading of the
// one rule there is.
TEST_F(scheduler, TheNightlyWorkRunsOnceAnHourTwo) {
  t->sql("insert into RULES (RuleID, UserId, EventType, ObjType, ObjID, Freq, Thresh, Descript) "
         "values (1, 0, 10, 0, 0, 2, 999999, 'night marker')");
  const char *loaded = "Loading Rule 1): night marker";
  struct step {
    int day, hour, minute;
    size_t runs;  // nightly runs so far
  };
  // Started at 02:30: the first pass runs it; the next comes the next night.
  const step from_half_past_two[] = {{21, 2, 30, 1}, {21, 2, 31, 1}, {21, 2, 59, 1},
                                     {21, 3, 0, 1},  {21, 23, 0, 1}, {22, 0, 10, 1},
                                     {22, 2, 0, 2},  {22, 2, 45, 2}, {22, 4, 0, 2}};
  for (const step &s : from_half_past_two) {
    SCOPED_TRACE(std::to_string(s.day) + " " + std::to_string(s.hour) + ":" +
                 std::to_string(s.minute));
    clock_set(local_time(2026, 12, s.day, s.hour, s.minute));
    testing::internal::CaptureStdout();
    scheduler_tick();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(count_in_log(loaded), s.runs);
  }
}

TEST_F(scheduler, MinuteCountStartsAtTheFirstMinuteChange) {
  struct start {
    int minute;
    int after_first_pass;
  };
  for (const start &s : {start{0, 0}, start{7, 1}}) {
    SCOPED_TRACE(s.minute);
    scheduler_start();
    ASSERT_EQ(tracking_start(), 1);  // minute_count back to 0
    tracking_on_access(keep_access);
    ASSERT_EQ(add_mask("198.051.100.XXX", 0, 0, MASKS_LOCAL), 1);
    at(11, s.minute, 5);
    scheduler_tick();
    scheduler_tick();
    EXPECT_EQ(minute_count, s.after_first_pass);
    at(11, s.minute + 1);
    scheduler_tick();
    EXPECT_EQ(minute_count, s.after_first_pass + 1);
    at(11, s.minute + 5);  // a pass held up for minutes adds one
    scheduler_tick();
    EXPECT_EQ(minute_count, s.after_first_pass + 2);
  }
}

// Sessions of one workstation, counted in minute changes: one within a
// minute books 1; idle for two changes it stays open, at the third it
// closes; sessions of 3 and 4 minutes sum into one row.
TEST_F(scheduler, SurfSessionsAreClosedWhenIdleAndBooked) {
  int minute = 1;
  at(12, minute);
  scheduler_tick();
  auto next_minute = [&] {
    at(12, ++minute);
    testing::internal::CaptureStdout();
    scheduler_tick();
    return testing::internal::GetCapturedStdout();
  };
  const char *ws = "198.51.100.7";
  const std::string surftime =
      "select Transactions * 10000 + Sum * 100 + SOS from SurfTime where WorkstationID = "
      "(select WorkstationId from Workstations where WorkstationAddress = '198.51.100.7')";

  ASSERT_EQ(access(21, ws, "203.0.113.5", "/a"), 1);
  ASSERT_EQ(access(21, ws, "203.0.113.5", "/b"), 1);
  EXPECT_EQ(next_minute(), "");  // idle one change
  EXPECT_EQ(next_minute(), "");  // two
  const std::string closed = next_minute();
  EXPECT_NE(closed.find("SurfTime [198.51.100.7] = 1\n"), std::string::npos) << closed;
  EXPECT_EQ(q(surftime), 10000 + 100 + 1);

  t->sql("delete from SurfTime");
  for (int length : {3, 4}) {
    ASSERT_EQ(access(21, ws, "203.0.113.5", "/start"), 1);
    for (int i = 0; i < length; ++i) {
      next_minute();
      ASSERT_EQ(access(21, ws, "203.0.113.5", "/more"), 1);
    }
    for (int i = 0; i < 3; ++i) next_minute();
  }
  EXPECT_EQ(q(surftime), 2 * 10000 + 7 * 100 + 25);
  EXPECT_NE(log().find("SurfTime [198.51.100.7] = 4"), std::string::npos);
}

}  // namespace
