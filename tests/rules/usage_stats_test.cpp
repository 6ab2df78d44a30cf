// The per-day usage rows: surf sessions summed per day, workstation and
// user with their rule events, and connection figures summed per day,
// application, port, workstation and user.
#include "rules/usage_stats.h"

#include <cstdint>
#include <limits>
#include <string>

#include "rules/rules_fixture.h"

namespace {

class usage_stats_test : public rules_test {
 protected:
  std::string surftime_rows() {
    return rows(
        "SELECT DateInt || ' ' || TimeInt || ' ' || WorkstationID || ' ' || UserID || ' ' || "
        "Transactions || ' ' || Sum || ' ' || SOS AS x FROM SurfTime ORDER BY RecId");
  }
  std::string events() {
    return rows(
        "SELECT EventType || ':' || ObjType || ':' || ObjID || ':' || printf('%g', TValue) "
        "AS x FROM Event ORDER BY EventId");
  }
};

TEST_F(usage_stats_test, two_sessions_of_a_day_make_one_row_and_an_event_each) {
  // Rules that fire at every session, so each event leaves an Event row.
  add_rule({.event_type = EV_WS_SURFTIME, .freq = -1, .thresh = 0, .descript = "ws"});
  add_rule({.event_type = EV_USER_SURFTIME, .freq = -1, .thresh = 0, .descript = "user"});
  printed([] { ev_load_rules(0); });
  struct user_case {
    int32_t workstation;
    int32_t user;
    std::string row;
    std::string events;
  } cases[] = {
      {11, 9, "20260314 0 11 9 2.0 7.0 25.0", "1:3:11:3 4:5:9:3 1:3:11:4 4:5:9:4"},
      {12, 0, "20260314 0 12 0 2.0 7.0 25.0", "1:3:12:3 1:3:12:4"},
  };
  for (const user_case &c : cases) {
    SCOPED_TRACE(c.user);
    t.sql("DELETE FROM SurfTime; DELETE FROM Event;");
    printed([&] {
      write_surftime(c.workstation, c.user, 3);
      write_surftime(c.workstation, c.user, 4);
    });
    EXPECT_EQ(surftime_rows(), c.row);
    EXPECT_EQ(events(), c.events);
  }
}

TEST_F(usage_stats_test, users_and_days_have_rows_of_their_own) {
  write_surftime(11, 9, 2);
  write_surftime(11, 0, 5);
  clock_set(local_time(2026, 3, 15, 0, 1, 0));
  write_surftime(11, 9, 1);
  EXPECT_EQ(surftime_rows(),
            "20260314 0 11 9 1.0 2.0 4.0 20260314 0 11 0 1.0 5.0 25.0 20260315 0 11 9 1.0 1.0 1.0");
}

TEST_F(usage_stats_test, debug_mode_prints_what_was_read_and_each_statement_with_its_values) {
  verbose = 1;
  const std::string first = printed([] { write_surftime(11, 9, 3); });
  const std::string second = printed([] { write_surftime(11, 9, 4); });
  verbose = 0;
  const std::string quiet = printed([] { write_surftime(11, 9, 1); });

  EXPECT_EQ(first,
            "0) trans:0.000000  sum:0.000000   sos:0.000000\n"
            "INSERT INTO SurfTime (TimeInt,DateInt,WorkstationID,UserID,Transactions,Sum,SOS) "
            "values (?,?,?,?,?,?,?);  (0, 20260314, 11, 9, 1.000000, 3.000000, 9.000000)\n");
  const std::string rec = std::to_string(t.query_int("SELECT RecId FROM SurfTime"));
  EXPECT_EQ(second, rec +
                        ") trans:1.000000  sum:3.000000   sos:9.000000\n"
                        "UPDATE SurfTime SET Transactions = ?, Sum = ?, SOS = ? WHERE RecId = ?  "
                        "(2.000000, 7.000000, 25.000000, " +
                        rec + ")\n");
  EXPECT_EQ(quiet, "");
}

TEST_F(usage_stats_test, a_session_that_cannot_be_booked_still_reaches_the_rules) {
  add_rule({.event_type = EV_WS_SURFTIME, .freq = -1, .thresh = 0, .descript = "ws"});
  printed([] { ev_load_rules(0); });
  db_fail_next(2);  // the select and the insert
  printed([] { write_surftime(11, 0, 6); });
  EXPECT_EQ(surftime_rows(), "");
  EXPECT_EQ(events(), "1:3:11:6");
  EXPECT_TRUE(contains(log(), "Select Failed @write_surftime"));
  EXPECT_TRUE(contains(log(), "Insert Failed &write_surftime"));
}

TEST_F(usage_stats_test, connection_figures_sum_per_application_port_workstation_and_user) {
  constexpr int32_t MAX = std::numeric_limits<int32_t>::max();
  struct charge {
    int32_t workstation, user;
    uint8_t application;
    uint16_t port;
    int32_t frames, bytes;
  } charges[] = {
      {5, 0, 1, 80, 10, 1000},
      {5, 0, 1, 80, 3, 500},  // same row
      {5, 0, 1, 8080, 1, 2},  // another port
      {5, 2, 1, 80, 1, 3},    // another user
      {5, 0, 2, 80, 1, 4},    // another application
      {0, 0, 1, 80, 99, 99},  // no workstation row: nothing
      {-2, 0, 1, 80, 99, 99},
      {7, 0, 255, 65535, 1, 5},  // the top of both ranges stays unsigned
      {6, 0, 1, 21, MAX - 5, MAX - 100},
      {6, 0, 1, 21, 10, 1000},  // past the 32-bit range: held at the top
  };
  for (const charge &c : charges)
    write_day_accounting(c.workstation, c.user, c.application, c.port, c.frames, c.bytes);

  const std::string max = std::to_string(MAX);
  EXPECT_EQ(
      rows("SELECT DateInt || ' ' || TimeInt || ' ' || ApplicationID || ' ' || Port || ' ' || "
           "WorkstationID || ' ' || UserID || ' ' || SiteID || ' ' || Frames || ' ' || Bytes "
           "AS x FROM DayAccount ORDER BY RecId"),
      "20260314 0 1 80 5 0 0 13 1500 "
      "20260314 0 1 8080 5 0 0 1 2 "
      "20260314 0 1 80 5 2 0 1 3 "
      "20260314 0 2 80 5 0 0 1 4 "
      "20260314 0 255 65535 7 0 0 1 5 "
      "20260314 0 1 21 6 0 0 " +
          max + " " + max);
}

TEST_F(usage_stats_test, a_new_day_starts_new_accounting_rows) {
  write_day_accounting(5, 0, 1, 80, 10, 100);
  clock_set(local_time(2026, 3, 15, 0, 0, 5));
  write_day_accounting(5, 0, 1, 80, 1, 1);
  EXPECT_EQ(rows("SELECT DateInt || ':' || Frames AS x FROM DayAccount ORDER BY RecId"),
            "20260314:10 20260315:1");
}

}  // namespace
