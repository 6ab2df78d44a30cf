// The nightly trim on both stores: the statements of its new steps run on
// PostgreSQL as on SQLite, with the same rows left.
#include <ctime>
#include <string>

#include "platform/clock.h"
#include "tracking/maintenance.h"
#include "tracking/tracking_fixture.h"

namespace {

class trim_stores : public on_each_store<tracking_test> {
 protected:
  void SetUp() override {
    on_each_store<tracking_test>::SetUp();
    std::tm noon{};
    noon.tm_year = 2026 - 1900;
    noon.tm_mon = 2;
    noon.tm_mday = 20;
    noon.tm_hour = 12;
    noon.tm_isdst = -1;
    clock_set(std::mktime(&noon));  // 20 March 2026: 6 March is the first day kept
  }
  void TearDown() override {
    clock_set(0);
    on_each_store<tracking_test>::TearDown();
  }
};
INSTANTIATE_TEST_SUITE_P(Stores, trim_stores, EACH_STORE, store_kind_name);

TEST_P(trim_stores, old_sites_an_operators_0_and_unreferenced_old_pages_go) {
  sql("INSERT INTO Workstations (WorkstationAddress, LType) VALUES ('198.51.100.7', 'L');"
      "INSERT INTO Sites (SiteAddress, UsageLevel, DateInt, Protect) VALUES "
      "('203.0.113.1', 2, 20260320, 1), ('203.0.113.2', 0, 20260305, 1), "
      "('203.0.113.3', 1, 20260320, 0);"
      "INSERT INTO Pages (SiteId, PageTitle, DateInt) SELECT SiteId, t.title, t.day FROM Sites, "
      "(SELECT 'HTTP:/named' AS title, 20260101 AS day UNION ALL SELECT 'HTTP:/unnamed', 20260101 "
      "UNION ALL SELECT 'HTTP:/new', 20260320) t;"
      "INSERT INTO XRef (WorkStationId, SiteId, PageId, DateInt) SELECT w.WorkstationId, "
      "p.SiteId, p.PageId, 20260320 FROM Workstations w, Pages p WHERE p.PageTitle = "
      "'HTTP:/named'");
  const size_t log_before = log().size();
  ASSERT_EQ(daily_cleanup(), 1);
  const std::string logged = log().substr(log_before);
  EXPECT_NE(logged.find("Running Daily Cleanup."), std::string::npos) << logged;
  EXPECT_EQ(logged.find("ailed"), std::string::npos) << logged;
  EXPECT_EQ(qt("SELECT SiteAddress FROM Sites"), "203.0.113.1");
  EXPECT_EQ(q("SELECT COUNT(*) FROM Pages"), 2);
  EXPECT_EQ(q("SELECT COUNT(*) FROM Pages WHERE PageTitle = 'HTTP:/unnamed'"), 0);
  EXPECT_EQ(q("SELECT COUNT(*) FROM XRef"), 1);
}

}  // namespace
