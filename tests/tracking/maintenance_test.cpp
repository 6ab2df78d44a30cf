// The daily trimming of the store: the window of kept days, the sites and
// workstations it removes and keeps, the recounted counters and per-day
// totals, the opening of old automatic blocks, the removal of events, and
// a pass that goes on past a failed step.
#include <ctime>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "store/store_fixture.h"
#include "tracking/maintenance.h"
#include "tracking/policy.h"
#include "tracking/tracking_fixture.h"

namespace {

// The local clock at noon of a date (YYYYMMDD).
void set_today(int date) {
  std::tm t{};
  t.tm_year = date / 10000 - 1900;
  t.tm_mon = date / 100 % 100 - 1;
  t.tm_mday = date % 100;
  t.tm_hour = 12;
  t.tm_isdst = -1;
  clock_set(std::mktime(&t));
}

constexpr int TODAY = 20260320;
constexpr int FIRST_KEPT = 20260306;  // with the 14 days kept by default
constexpr int TOO_OLD = 20260305;

class maintenance_test : public store_test {
 protected:
  void SetUp() override {
    store_test::SetUp();
    set_today(TODAY);
  }
  void TearDown() override {
    clock_set(0);
    store_test::TearDown();
  }
  long long q(const std::string &query) const { return t.query_int(query); }
  long long rows(const std::string &table, const std::string &where = "1") const {
    return q("SELECT COUNT(*) FROM " + table + " WHERE " + where);
  }
};

TEST_F(maintenance_test, the_window_ends_at_the_first_kept_day) {
  struct window {
    int today;
    int kept_days;
    int first_kept;
    int day_before;
    const char *logged;
  };
  const window windows[] = {
      {20260320, 14, 20260306, 20260305, "OLDEST DATE : Fri Mar  6 12:00:00 2026\n"},
      {20260103, 14, 20251220, 20251219, "OLDEST DATE : Sat Dec 20 12:00:00 2025\n"},
      {20260320, 0, 20260320, 20260319, "OLDEST DATE : Fri Mar 20 12:00:00 2026\n"},
      {20240301, 1, 20240229, 20240228, "OLDEST DATE : Thu Feb 29 12:00:00 2024\n"},
      // A negative window keeps today, not nothing.
      {20260320, -5, 20260320, 20260319, "OLDEST DATE : Fri Mar 20 12:00:00 2026\n"},
  };
  // The access rows' workstation and site stay whatever their dates.
  t.sql("INSERT INTO Workstations (WorkstationId, WorkstationAddress, LType) "
        "VALUES (1, '198.51.100.7', 'L');"
        "INSERT INTO Sites (SiteId, SiteAddress, UsageLevel) VALUES (1, '203.0.113.1', 2)");
  for (const window &w : windows) {
    SCOPED_TRACE(w.today);
    set_today(w.today);
    OLDEST_ACCESSDATA = w.kept_days;
    for (const char *table : {"XRef", "VolStats", "DayAccount", "Event"})
      t.sql(std::string("DELETE FROM ") + table);
    for (int date : {w.day_before, w.first_kept}) {
      const std::string d = std::to_string(date);
      t.sql("INSERT INTO XRef (WorkStationId, SiteId, DateInt) VALUES (1, 1, " + d + ");" +
            "INSERT INTO VolStats (DateInt) VALUES (" + d + ");" +
            "INSERT INTO DayAccount (DateInt) VALUES (" + d + ");" +
            "INSERT INTO Event (DateInt) VALUES (" + d + ")");
    }
    const size_t log_before = log().size();
    EXPECT_EQ(daily_cleanup(), 1);
    for (const char *table : {"XRef", "VolStats", "DayAccount", "Event"}) {
      SCOPED_TRACE(table);
      EXPECT_EQ(rows(table, "DateInt = " + std::to_string(w.day_before)), 0);
      EXPECT_EQ(rows(table, "DateInt = " + std::to_string(w.first_kept)), 1);
    }
    const std::string logged = log().substr(log_before);
    EXPECT_NE(logged.find(std::string("Running Daily Cleanup.\n")), std::string::npos);
    EXPECT_NE(logged.find(w.logged), std::string::npos) << logged;
  }
  OLDEST_ACCESSDATA = 14;
}

TEST_F(maintenance_test, old_sites_out_of_use_go_with_their_pages_and_groups) {
  struct site {
    int id;
    const char *why;
    int date, usage, monitor, protect;
    std::vector<std::pair<int, int>> groups;  // GroupId, GroupType
    bool stays;
  };
  const site sites[] = {
      {1, "old, open and monitored", TOO_OLD, 1, 1, 1, {{5, 2}}, false},
      {2, "in site report group 11", TOO_OLD, 1, 1, 1, {{5, 2}, {11, 4}}, true},
      {3, "in site report group 10", TOO_OLD, 1, 1, 1, {{5, 2}, {10, 4}}, false},
      {4, "group 11 of workstations only", TOO_OLD, 1, 1, 1, {{5, 2}, {11, 3}}, false},
      {5, "blocked by the operator", TOO_OLD, 2, 1, 1, {{6, 2}}, true},
      {6, "blocked automatically", TOO_OLD, 3, 1, 1, {{6, 2}}, true},
      {7, "not monitored", TOO_OLD, 1, 0, 1, {{7, 2}}, true},
      // Never blocked automatically, but not blocked either: it ages as an
      // open site does.
      {8, "never blocked automatically", TOO_OLD, 0, 1, 1, {{5, 2}}, false},
      {9, "counted on the first kept day", FIRST_KEPT, 1, 1, 1, {{5, 2}}, true},
      {12, "never blocked automatically, not monitored", TOO_OLD, 0, 0, 1, {{7, 2}}, true},
      {13, "never blocked automatically, recent", FIRST_KEPT, 0, 1, 1, {{5, 2}}, true},
      // Protect 0 is the verdict "remove", whoever set it (an operator, or
      // an earlier pass whose delete failed); only a report group keeps it.
      {10, "set to 0, blocked", TOO_OLD, 2, 1, 0, {{6, 2}}, false},
      {11, "set to 0, counted today", TODAY, 1, 1, 0, {{5, 2}}, false},
      {14, "set to 0, in site report group 11", TODAY, 1, 1, 0, {{5, 2}, {11, 4}}, true},
  };
  t.sql("INSERT INTO Workstations (WorkstationId, WorkstationAddress, LType) "
        "VALUES (1, '198.51.100.7', 'L')");
  for (const site &s : sites) {
    const std::string id = std::to_string(s.id);
    t.sql("INSERT INTO Sites (SiteId, SiteAddress, DateInt, UsageLevel, MonitorLevel, Protect) "
          "VALUES (" + id + ", '203.0.113." + id + "', " + std::to_string(s.date) + ", " +
          std::to_string(s.usage) + ", " + std::to_string(s.monitor) + ", " +
          std::to_string(s.protect) + ");" +
          // Pages of today: a page stays with its site whatever refers to it.
          "INSERT INTO Pages (SiteId, PageTitle, DateInt) VALUES (" + id + ", 'HTTP:/a', " +
          std::to_string(TODAY) + "), (" + id + ", 'HTTP:/b', " + std::to_string(TODAY) + ");" +
          // A row of today: the site's own date says when it was last counted.
          "INSERT INTO XRef (WorkStationId, SiteId, DateInt) VALUES (1, " + id + ", " +
          std::to_string(TODAY) + ");" +
          // A workstation's group row under the same number is not the site's.
          "INSERT INTO GroupXRef (GroupId, AddressId, GroupType) VALUES (1, " + id + ", 1)");
    for (auto [group, type] : s.groups)
      t.sql("INSERT INTO GroupXRef (GroupId, AddressId, GroupType) VALUES (" +
            std::to_string(group) + ", " + id + ", " + std::to_string(type) + ")");
  }
  ASSERT_EQ(daily_cleanup(), 1);
  for (const site &s : sites) {
    SCOPED_TRACE(s.why);
    const std::string id = std::to_string(s.id);
    EXPECT_EQ(rows("Sites", "SiteId = " + id), s.stays ? 1 : 0);
    EXPECT_EQ(rows("Pages", "SiteId = " + id), s.stays ? 2 : 0);
    EXPECT_EQ(rows("XRef", "SiteId = " + id), s.stays ? 1 : 0);
    long long own = 0, others = 1;  // its rows of types 2 and 4, and of 1 and 3
    for (auto [group, type] : s.groups) (type == 2 || type == 4 ? own : others) += 1;
    EXPECT_EQ(rows("GroupXRef", "AddressId = " + id + " AND GroupType IN (2, 4)"),
              s.stays ? own : 0);
    EXPECT_EQ(rows("GroupXRef", "AddressId = " + id + " AND GroupType IN (1, 3)"), others);
    if (s.stays) {
      EXPECT_EQ(q("SELECT Protect FROM Sites WHERE SiteId = " + id), 1);
    }
  }
}

TEST_F(maintenance_test, only_old_external_workstations_out_of_use_go_with_their_rows) {
  struct workstation {
    int id;
    const char *why;
    const char *ltype;  // nullptr: no value
    int date, usage, monitor, forcelog;
    std::vector<std::pair<int, int>> groups;
    bool stays;
  };
  const workstation workstations[] = {
      {1, "external, old, unrestricted, monitored", "E", TOO_OLD, 2, 1, 0, {{1, 1}}, false},
      {2, "local", "L", TOO_OLD, 2, 1, 0, {{1, 1}}, true},
      {3, "no LType", nullptr, TOO_OLD, 2, 1, 0, {{1, 1}}, true},
      {4, "in workstation report group 11", "E", TOO_OLD, 2, 1, 0, {{1, 1}, {11, 3}}, true},
      {5, "in workstation report group 10", "E", TOO_OLD, 2, 1, 0, {{1, 1}, {10, 3}}, false},
      {6, "restricted", "E", TOO_OLD, 1, 1, 0, {{2, 1}}, true},
      {7, "not monitored", "E", TOO_OLD, 2, 0, 0, {{4, 1}}, true},
      // A required login protects nothing: it is no report group.
      {8, "login required", "E", TOO_OLD, 2, 1, 1, {{1, 1}}, false},
      {9, "counted on the first kept day", "E", FIRST_KEPT, 2, 1, 0, {{1, 1}}, true},
  };
  t.sql("INSERT INTO Sites (SiteId, SiteAddress, UsageLevel) VALUES (1, '203.0.113.1', 2)");
  for (const workstation &w : workstations) {
    const std::string id = std::to_string(w.id);
    t.sql("INSERT INTO Workstations (WorkstationId, WorkstationAddress, LType, DateInt, "
          "UsageLevel, MonitorLevel, Forcelog) VALUES (" + id + ", '192.0.2." + id + "', " +
          (w.ltype ? std::string("'") + w.ltype + "'" : std::string("NULL")) + ", " +
          std::to_string(w.date) + ", " + std::to_string(w.usage) + ", " +
          std::to_string(w.monitor) + ", " + std::to_string(w.forcelog) + ");" +
          "INSERT INTO XRef (WorkStationId, SiteId, DateInt) VALUES (" + id + ", 1, " +
          std::to_string(TODAY) + ");" +
          // A site's group row under the same number is not the workstation's.
          "INSERT INTO GroupXRef (GroupId, AddressId, GroupType) VALUES (5, " + id + ", 2)");
    for (auto [group, type] : w.groups)
      t.sql("INSERT INTO GroupXRef (GroupId, AddressId, GroupType) VALUES (" +
            std::to_string(group) + ", " + id + ", " + std::to_string(type) + ")");
  }
  ASSERT_EQ(daily_cleanup(), 1);
  for (const workstation &w : workstations) {
    SCOPED_TRACE(w.why);
    const std::string id = std::to_string(w.id);
    EXPECT_EQ(rows("Workstations", "WorkstationId = " + id), w.stays ? 1 : 0);
    EXPECT_EQ(rows("XRef", "WorkStationId = " + id), w.stays ? 1 : 0);
    EXPECT_EQ(rows("GroupXRef", "AddressId = " + id + " AND GroupType IN (1, 3)"),
              w.stays ? static_cast<long long>(w.groups.size()) : 0);
    EXPECT_EQ(rows("GroupXRef", "AddressId = " + id + " AND GroupType = 2"), 1);
  }
}

// Rows set to 0 by an operator go at the next pass, unless the pass keeps
// them: a report group's member, a workstation that is not external.
TEST_F(maintenance_test, an_operators_protect_0_is_removed_unless_the_pass_keeps_the_row) {
  t.sql("INSERT INTO Sites (SiteId, SiteAddress, UsageLevel, DateInt, Protect) VALUES "
        "(1, '203.0.113.1', 2, 20260320, 0), (2, '203.0.113.2', 1, 20260320, 0);"
        "INSERT INTO GroupXRef (GroupId, AddressId, GroupType) VALUES (12, 2, 4), (12, 3, 3);"
        "INSERT INTO Workstations (WorkstationId, WorkstationAddress, LType, UsageLevel, "
        "DateInt, Protect) VALUES (1, '192.0.2.1', 'E', 1, 20260320, 0), "
        "(2, '198.51.100.2', 'L', 2, 20260320, 0), (3, '192.0.2.3', 'E', 2, 20260320, 0)");
  ASSERT_EQ(daily_cleanup(), 1);
  EXPECT_EQ(t.query_text("SELECT group_concat(SiteId || ':' || Protect) FROM Sites"), "2:1");
  EXPECT_EQ(t.query_text("SELECT group_concat(WorkstationId || ':' || Protect) FROM "
                         "(SELECT * FROM Workstations ORDER BY WorkstationId)"),
            "2:1,3:1");
}

// Should the mark or a keep step fail, the marks are not the pass's
// verdict: that table loses nothing this pass, and the other table is
// trimmed as usual. Each trigger refuses one step.
TEST_F(maintenance_test, a_failed_mark_or_keep_step_leaves_its_table_untrimmed) {
  struct refusal {
    const char *table;
    const char *when;  // the rows the trigger refuses to update
    const char *logged;
  };
  const refusal refusals[] = {
      {"Sites", "NEW.Protect = 0", "Update failed marking possible sites for deleting."},
      {"Sites", "NEW.Protect = 1", "Update failed marking sites for protection."},
      {"Workstations", "NEW.Protect = 0",
       "Update failed marking possible Workstations for deleting."},
      {"Workstations", "NEW.Protect = 1 AND OLD.LType = 'E'",
       "Update failed marking Workstations for protection."},
      {"Workstations", "NEW.Protect = 1 AND OLD.LType = 'L'",
       "Update failed marking local Workstations for protection."},
  };
  for (const refusal &r : refusals) {
    SCOPED_TRACE(std::string(r.table) + " " + r.when);
    t.sql("DROP TRIGGER IF EXISTS refuse; DELETE FROM Sites; DELETE FROM Pages;"
          "DELETE FROM Workstations; DELETE FROM XRef; DELETE FROM GroupXRef;"
          // Old and open, kept by its report group; and an operator's 0.
          "INSERT INTO Sites (SiteId, SiteAddress, UsageLevel, DateInt, Protect) VALUES "
          "(1, '203.0.113.1', 1, 20260305, 1), (2, '203.0.113.2', 1, 20260320, 0);"
          "INSERT INTO Pages (SiteId, PageTitle, DateInt) VALUES (1, 'HTTP:/a', 20260320), "
          "(2, 'HTTP:/b', 20260320);"
          "INSERT INTO GroupXRef (GroupId, AddressId, GroupType) VALUES (11, 1, 4), (11, 1, 3);"
          // Old and external, kept by its report group; old and local; and
          // an external one with an operator's 0.
          "INSERT INTO Workstations (WorkstationId, WorkstationAddress, LType, UsageLevel, "
          "DateInt, Protect) VALUES (1, '192.0.2.1', 'E', 2, 20260305, 1), "
          "(2, '198.51.100.2', 'L', 2, 20260305, 1), (3, '192.0.2.3', 'E', 2, 20260320, 0);"
          "INSERT INTO XRef (WorkStationId, SiteId, DateInt) VALUES (1, 1, 20260320), "
          "(2, 1, 20260320), (3, 1, 20260320);"
          "CREATE TRIGGER refuse BEFORE UPDATE OF Protect ON " + std::string(r.table) +
          " WHEN " + r.when + " BEGIN SELECT RAISE(ABORT, 'refused'); END");
    const size_t log_before = log().size();
    ASSERT_EQ(daily_cleanup(), 1);
    t.sql("DROP TRIGGER refuse");
    EXPECT_NE(log().substr(log_before).find(r.logged), std::string::npos) << log();
    const bool sites_failed = std::string(r.table) == "Sites";
    // The failed table keeps every row; the other loses only its 0.
    EXPECT_EQ(t.query_text("SELECT group_concat(SiteId) FROM (SELECT * FROM Sites ORDER BY "
                           "SiteId)"),
              sites_failed ? "1,2" : "1");
    EXPECT_EQ(rows("Pages"), sites_failed ? 2 : 1);
    EXPECT_EQ(t.query_text("SELECT group_concat(WorkstationId) FROM (SELECT * FROM "
                           "Workstations ORDER BY WorkstationId)"),
              sites_failed ? "1,2" : "1,2,3");
    EXPECT_EQ(rows("XRef"), sites_failed ? 2 : 3);
  }
}

// Pages outlive their site's visits only while an access row names them:
// an old page no kept access refers to goes, whatever its site.
TEST_F(maintenance_test, old_pages_that_no_access_refers_to_go) {
  struct page {
    int id;
    const char *why;
    int date;
    int xref_date;  // 0: no access row names it
    bool stays;
  };
  const page pages[] = {
      {1, "old, named by no access", TOO_OLD, 0, false},
      {2, "old, named by an access of today", TOO_OLD, TODAY, true},
      {3, "old, named by an access out of the window", TOO_OLD, TOO_OLD, false},
      {4, "of the first kept day, named by no access", FIRST_KEPT, 0, true},
      {5, "of today, named by no access", TODAY, 0, true},
      {6, "old, named by an access of the first kept day", 20260101, FIRST_KEPT, true},
  };
  // A blocked site and a local workstation: both stay.
  t.sql("INSERT INTO Sites (SiteId, SiteAddress, UsageLevel, DateInt) VALUES "
        "(1, '203.0.113.1', 2, 20260320);"
        "INSERT INTO Workstations (WorkstationId, WorkstationAddress, LType) "
        "VALUES (1, '198.51.100.7', 'L')");
  for (const page &p : pages) {
    const std::string id = std::to_string(p.id);
    t.sql("INSERT INTO Pages (PageId, SiteId, PageTitle, DateInt) VALUES (" + id + ", 1, 'HTTP:/" +
          id + "', " + std::to_string(p.date) + ")");
    if (p.xref_date)
      t.sql("INSERT INTO XRef (WorkStationId, SiteId, PageId, DateInt) VALUES (1, 1, " + id +
            ", " + std::to_string(p.xref_date) + ")");
  }
  ASSERT_EQ(daily_cleanup(), 1);
  for (const page &p : pages) {
    SCOPED_TRACE(p.why);
    EXPECT_EQ(rows("Pages", "PageId = " + std::to_string(p.id)), p.stays ? 1 : 0);
  }
  EXPECT_EQ(rows("Sites"), 1);

  // A refused delete says which step it was.
  t.sql("INSERT INTO Pages (PageId, SiteId, PageTitle, DateInt) VALUES (7, 1, 'HTTP:/7', " +
        std::to_string(TOO_OLD) + ");"
        "CREATE TRIGGER refuse BEFORE DELETE ON Pages BEGIN SELECT RAISE(ABORT, 'refused'); END");
  const size_t log_before = log().size();
  ASSERT_EQ(daily_cleanup(), 1);
  t.sql("DROP TRIGGER refuse");
  EXPECT_NE(log().substr(log_before).find("Failed @unreferenced Pages cleanup."),
            std::string::npos);
  EXPECT_EQ(rows("Pages", "PageId = 7"), 1);
}

TEST_F(maintenance_test, counters_are_recounted_from_the_kept_access_rows) {
  t.sql("INSERT INTO Workstations (WorkstationId, WorkstationAddress, LType, Hits, Blocked) "
        "VALUES (1, '198.51.100.7', 'L', 3, 0), (2, '198.51.100.8', 'L', 40, 9);"
        "INSERT INTO Sites (SiteId, SiteAddress, UsageLevel, Hits, Blocked) "
        "VALUES (1, '203.0.113.1', 2, 5, 2), (2, '203.0.113.2', 2, 80, 8);"
        "INSERT INTO Userstat (UserId, Hits, Blocked) VALUES (4, 1, 1), (5, 60, 6);"
        // Site 1: 7 rows kept, 2 of them blocked; and 3 too old to count.
        "INSERT INTO XRef (WorkStationId, SiteId, UserId, Violation, DateInt) VALUES "
        "(1, 1, 4, 1, 20260320), (1, 1, 4, 1, 20260319), (1, 1, 4, 0, 20260310),"
        "(1, 1, 0, 0, 20260306), (1, 1, 0, 0, 20260306), (1, 1, 0, 0, 20260315),"
        "(1, 1, 0, 0, 20260320),"
        "(1, 1, 4, 1, 20260305), (2, 2, 5, 1, 20260301), (2, 1, 0, 0, 20260101);"
        // Stale totals, and a day that is no longer in the window.
        "INSERT INTO Days (DayDate, Violation, Access) VALUES (20260306, 99, 99), "
        "(20260201, 1, 1)");
  ASSERT_EQ(daily_cleanup(), 1);
  struct counter {
    const char *table, *key;
    int id;
    long long hits, blocked;
  };
  const counter counters[] = {
      {"Sites", "SiteId", 1, 7, 2},      {"Sites", "SiteId", 2, 0, 0},
      {"Workstations", "WorkstationId", 1, 7, 2}, {"Workstations", "WorkstationId", 2, 0, 0},
      {"Userstat", "UserId", 4, 3, 2},   {"Userstat", "UserId", 5, 0, 0},
  };
  for (const counter &c : counters) {
    SCOPED_TRACE(std::string(c.table) + " " + std::to_string(c.id));
    const std::string where = std::string(" FROM ") + c.table + " WHERE " + c.key + " = " +
                              std::to_string(c.id);
    EXPECT_EQ(q("SELECT Hits" + where), c.hits);
    EXPECT_EQ(q("SELECT Blocked" + where), c.blocked);
  }
  EXPECT_EQ(t.query_text("SELECT group_concat(DayDate || ':' || Violation || '/' || Access, ' ') "
                         "FROM (SELECT * FROM Days ORDER BY DayDate)"),
            "20260306:0/2 20260310:0/1 20260315:0/1 20260319:1/1 20260320:1/2");
}

TEST_F(maintenance_test, a_failed_rebuild_keeps_the_old_per_day_totals) {
  struct refusal {
    const char *trigger;
    const char *logged;
  };
  const refusal refusals[] = {
      {"BEFORE INSERT ON Days", "Failed to populate Days data."},
      // The new totals must not be added to the old ones.
      {"BEFORE DELETE ON Days", "Failed to delete old Days data."},
  };
  t.sql("INSERT INTO Workstations (WorkstationId, WorkstationAddress, LType) "
        "VALUES (1, '198.51.100.7', 'L');"
        "INSERT INTO Sites (SiteId, SiteAddress, UsageLevel) VALUES (1, '203.0.113.1', 2);"
        "INSERT INTO XRef (WorkStationId, SiteId, Violation, DateInt) VALUES "
        "(1, 1, 1, 20260320), (1, 1, 0, 20260320)");
  for (const refusal &r : refusals) {
    SCOPED_TRACE(r.trigger);
    t.sql("DROP TRIGGER IF EXISTS refuse; DELETE FROM Days;"
          "INSERT INTO Days (DayDate, Violation, Access) VALUES (20260320, 1, 1);"
          "CREATE TRIGGER refuse " + std::string(r.trigger) +
          " BEGIN SELECT RAISE(ABORT, 'refused'); END");
    const size_t log_before = log().size();
    ASSERT_EQ(daily_cleanup(), 1);
    EXPECT_NE(log().substr(log_before).find(r.logged), std::string::npos);
    EXPECT_EQ(t.query_text("SELECT group_concat(DayDate || ':' || Violation || '/' || Access) "
                           "FROM Days"),
              "20260320:1/1");
  }
}

// Sites blocked by the operator and automatically, the automatic ones last
// counted on dates in a shuffled order.
class trim_test : public maintenance_test {
 protected:
  void block_sites(int by_operator, int automatic) {
    t.sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
          std::to_string(by_operator) +
          ") INSERT INTO Sites (SiteAddress, UsageLevel, BlockedDate, DateInt) "
          "SELECT '10.1.' || (i / 256) || '.' || (i % 256), 2, 20260301, 20260319 FROM n");
    for (int i = 1; i <= automatic; ++i)
      t.sql("INSERT INTO Sites (SiteId, SiteAddress, UsageLevel, BlockedDate, DateInt) VALUES (" +
            std::to_string(100000 + i) + ", '" + auto_address(i) + "', 3, 20260301, " +
            std::to_string(auto_date(i)) + "); INSERT INTO GroupXRef (GroupId, AddressId, "
            "GroupType) VALUES (6, " + std::to_string(100000 + i) + ", 2)");
  }
  static std::string auto_address(int i) { return "203.0.113." + std::to_string(i); }
  static int auto_date(int i) { return 20260101 + (i * 37) % 60; }
  // The ten oldest automatic blocks, oldest first.
  static std::vector<std::string> oldest_ten(int automatic) {
    std::vector<std::string> out;
    for (int age = 0; age < 60 && out.size() < 10; ++age)
      for (int i = 1; i <= automatic; ++i)
        if ((i * 37) % 60 == age) out.push_back(auto_address(i));
    return out;
  }
};

TEST_F(trim_test, only_a_full_block_list_with_enough_automatic_blocks_opens_the_oldest_ten) {
  struct fill {
    int by_operator, automatic;
    bool opens;
    bool warns;
  };
  const fill fills[] = {
      {1800, 60, true, false},
      {1825, 26, true, false},
      {1790, 60, false, false},
      {1830, 25, false, true},
  };
  for (const fill &f : fills) {
    SCOPED_TRACE(std::to_string(f.by_operator) + "+" + std::to_string(f.automatic));
    t.sql("DELETE FROM Sites; DELETE FROM GroupXRef");
    const size_t log_before = log().size();
    block_sites(f.by_operator, f.automatic);
    trim_autoblocked_sites();
    const std::string logged = log().substr(log_before);
    EXPECT_NE(logged.find("User blocked [" + std::to_string(f.by_operator) + "]  Auto blocked [" +
                          std::to_string(f.automatic) + "]"),
              std::string::npos);
    EXPECT_EQ(logged.find("Block list is getting full of user blocked sites(" +
                          std::to_string(f.by_operator) + ").  Autoblocking(" +
                          std::to_string(f.automatic) + ") will be less effective.") !=
                  std::string::npos,
              f.warns);
    const std::vector<std::string> opened = f.opens ? oldest_ten(f.automatic)
                                                    : std::vector<std::string>{};
    // No caches yet, as at start-up: the open tells the driver, the flush
    // finds nothing to refresh.
    std::vector<driver_address> expected;
    for (const std::string &a : opened) {
      expected.push_back({DEV_SITE_OPEN, a, 0});
      EXPECT_NE(logged.find("Opened [" + a + "]"), std::string::npos);
      EXPECT_EQ(q("SELECT UsageLevel * 100 + BlockedDate FROM Sites WHERE SiteAddress = '" + a +
                  "'"),
                100);
      EXPECT_EQ(q("SELECT GroupId FROM GroupXRef WHERE GroupType = 2 AND AddressId = (SELECT "
                  "SiteId FROM Sites WHERE SiteAddress = '" + a + "')"),
                5);
    }
    EXPECT_EQ(driver_records(), expected);
    EXPECT_EQ(rows("Sites", "UsageLevel = 3"),
              f.automatic - static_cast<long long>(opened.size()));
    EXPECT_EQ(rows("Sites", "UsageLevel = 2"), f.by_operator);
  }
}

TEST_F(trim_test, a_block_count_that_fails_decides_nothing) {
  block_sites(1830, 60);
  db_fail_next(1);
  trim_autoblocked_sites();
  EXPECT_NE(log().find("Failed counting autoblocked sites."), std::string::npos);
  EXPECT_EQ(log().find("User blocked ["), std::string::npos);
  EXPECT_EQ(log().find("Block list is getting full"), std::string::npos);
  EXPECT_EQ(rows("Sites", "UsageLevel = 3"), 60);
  EXPECT_TRUE(driver_records().empty());
}

// At night the caches exist: each opened site's entry is read again and
// the driver told twice.
using nightly_trim_test = tracking_test;

TEST_F(nightly_trim_test, the_flush_refreshes_the_cached_entry_of_each_opened_site) {
  t->sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1841) "
         "INSERT INTO Sites (SiteAddress, UsageLevel, DateInt) "
         "SELECT '10.1.' || (i / 256) || '.' || (i % 256), 2, 20260319 FROM n;"
         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 30) "
         "INSERT INTO Sites (SiteAddress, UsageLevel, DateInt) "
         "SELECT '203.0.113.' || i, 3, 20260100 + i FROM n");
  track_entry *entry = static_cast<track_entry *>(table_insert(key_of(ipa("203.0.113.1")), site_cache));
  ASSERT_NE(entry, nullptr);
  entry->level = 2;
  entry->flags = FLAG_RESTRICTED;
  driver_records();
  trim_autoblocked_sites();
  std::vector<sent_address> expected;
  for (int i = 1; i <= 10; ++i) {
    const std::string a = "203.0.113." + std::to_string(i);
    expected.push_back({DEV_SITE_OPEN, a, 0});
    expected.push_back({DEV_SITE_OPEN, a, 0});
    ASSERT_NE(cached_site(a.c_str()), nullptr) << a;
    EXPECT_EQ(cached_site(a.c_str())->level, 0) << a;
  }
  EXPECT_EQ(driver_records(), expected);
  EXPECT_EQ(entry->flags & FLAG_RESTRICTED, 0);
  EXPECT_EQ(cached_site("203.0.113.11"), nullptr);
}

TEST_F(maintenance_test, events_marked_or_old_go_with_their_actions) {
  struct event {
    int id;
    const char *why;
    int marked, date;
    bool stays;
  };
  const event events[] = {
      {1, "marked today", 1, TODAY, false},
      {2, "unmarked today", 0, TODAY, true},
      {3, "older than the window", 0, TOO_OLD, false},
      {4, "on the first kept day", 0, FIRST_KEPT, true},
      {5, "marked and old", 1, TOO_OLD, false},
  };
  for (const event &e : events) {
    const std::string id = std::to_string(e.id);
    t.sql("INSERT INTO Event (EventId, \"Delete\", DateInt) VALUES (" + id + ", " +
          std::to_string(e.marked) + ", " + std::to_string(e.date) + ");" +
          "INSERT INTO Action (EventId, ActionType) VALUES (" + id + ", 1), (" + id + ", 2)");
  }
  // Left by a night whose action delete failed.
  t.sql("INSERT INTO Action (EventId, ActionType) VALUES (99, 1)");
  ASSERT_EQ(daily_cleanup(), 1);
  for (const event &e : events) {
    SCOPED_TRACE(e.why);
    const std::string id = std::to_string(e.id);
    EXPECT_EQ(rows("Event", "EventId = " + id), e.stays ? 1 : 0);
    EXPECT_EQ(rows("Action", "EventId = " + id), e.stays ? 2 : 0);
  }
  EXPECT_EQ(rows("Action", "EventId = 99"), 0);
}

TEST_F(maintenance_test, a_failed_step_is_logged_and_the_later_steps_still_run) {
  struct breakage {
    const char *table;  // taken away for the pass
    std::vector<std::string> logged;
    const char *later;  // 1 when a later step did its work
  };
  const breakage breakages[] = {
      {"VolStats", {"Delete failed @delete VolStats."},
       "SELECT COUNT(*) = 0 FROM Sites WHERE SiteId = 2"},
      {"Pages", {"Delete failed @delete old Pages.", "Failed @Page site cleanup."},
       "SELECT COUNT(*) = 0 FROM Sites WHERE SiteId = 2"},
      {"Userstat", {"Failed @clear_users", "Failed to update user counter."},
       "SELECT Access = 1 FROM Days WHERE DayDate = 20260320"},
      {"Days", {"Failed to delete old Days data."},
       "SELECT COUNT(*) = 0 FROM DayAccount WHERE DateInt = 20260305"},
      {"Action", {"Delete failed @cleanup_event (actions)."},
       "SELECT COUNT(*) = 0 FROM Event WHERE DateInt = 20260305"},
  };
  for (const breakage &b : breakages) {
    SCOPED_TRACE(b.table);
    const std::string table = b.table;
    t.sql("DELETE FROM Sites; DELETE FROM Workstations; DELETE FROM XRef; DELETE FROM Days;"
          "DELETE FROM DayAccount; DELETE FROM Event;"
          "INSERT INTO Workstations (WorkstationId, WorkstationAddress, LType) "
          "VALUES (1, '198.51.100.7', 'L');"
          "INSERT INTO Sites (SiteId, SiteAddress, UsageLevel, DateInt) VALUES "
          "(1, '203.0.113.1', 2, 20260320), (2, '203.0.113.2', 1, 20260305);"
          "INSERT INTO XRef (WorkStationId, SiteId, DateInt) VALUES (1, 1, 20260320);"
          "INSERT INTO DayAccount (DateInt) VALUES (20260305);"
          "INSERT INTO Event (DateInt) VALUES (20260305);"
          "ALTER TABLE " + table + " RENAME TO away");
    const size_t log_before = log().size();
    EXPECT_EQ(daily_cleanup(), 1);
    t.sql("ALTER TABLE away RENAME TO " + table);
    const std::string logged = log().substr(log_before);
    for (const std::string &text : b.logged)
      EXPECT_NE(logged.find(text), std::string::npos) << text;
    EXPECT_EQ(q(b.later), 1);
    // The last statement of the pass ran too.
    EXPECT_EQ(rows("Event", "DateInt = 20260305"), 0);
  }
}

}  // namespace
