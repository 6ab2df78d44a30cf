// Rows in a store that other monitors write to as well. Counters: each
// access adds to the row as it stands, so another monitor's counts are
// kept; a row behind this monitor's own total still catches up with it.
// New rows: an insert that finds the row another monitor made since the
// read yields to it. The other monitor's statements go straight to the
// store, on either store.
#include <cstring>
#include <string>

#include "tracking/entity_rows.h"
#include "tracking/tracking_fixture.h"

namespace {

using shared_counters = on_each_store<tracking_test>;
INSTANTIATE_TEST_SUITE_P(Stores, shared_counters, EACH_STORE, store_kind_name);

TEST_P(shared_counters, AnotherMonitorsCountsAreKeptAndAddedTo) {
  ASSERT_EQ(access(21, "198.51.100.7", "203.0.113.5", "/a"), 1);
  ASSERT_EQ(access(20, "198.51.100.7", "203.0.113.5", "/a"), 1);
  // Another monitor's accesses of the same rows meanwhile.
  sql("UPDATE Sites SET Hits = Hits + 100, Blocked = Blocked + 10;"
      "UPDATE Workstations SET Hits = Hits + 100, Blocked = Blocked + 10");
  ASSERT_EQ(access(21, "198.51.100.7", "203.0.113.5", "/a"), 1);
  ASSERT_EQ(access(20, "198.51.100.7", "203.0.113.5", "/a"), 1);
  for (const char *table : {"Sites", "Workstations"}) {
    EXPECT_EQ(q(std::string("select Hits from ") + table), 102) << table;
    EXPECT_EQ(q(std::string("select Blocked from ") + table), 12) << table;
  }
  // This monitor's own totals are its own accesses only.
  EXPECT_EQ(last.site->hits, 2);
  EXPECT_EQ(last.site->blocked, 2);
}

TEST_P(shared_counters, ARowBehindThisMonitorsTotalCatchesUp) {
  for (int i = 0; i < 3; ++i) ASSERT_EQ(access(21, "198.51.100.7", "203.0.113.5", "/a"), 1);
  // As after updates that failed: the row lags the monitor's total.
  sql("UPDATE Sites SET Hits = 1");
  ASSERT_EQ(access(21, "198.51.100.7", "203.0.113.5", "/a"), 1);
  EXPECT_EQ(q("select Hits from Sites"), 4);
}

TEST_P(shared_counters, AnInsertYieldsToTheRowAnotherMonitorMadeMeanwhile) {
  for (const server_table *table : {&SITE_TABLE, &PROXY_TABLE}) {
    const bool site = table == &SITE_TABLE;
    SCOPED_TRACE(site ? "Sites" : "Proxys");
    // Made by another monitor after this one found no row.
    sql(site ? "insert into Sites (SiteAddress, SiteName, Hits) values ('203.0.113.9', 'other', 7)"
                : "insert into Proxys (ProxAddress, ProxName, Hits) values ('203.0.113.9', 'other', 7)");
    const long long id = q(site ? "select SiteId from Sites" : "select ProxId from Proxys");
    track_entry entry;
    std::memset(&entry, 0, sizeof entry);
    const uint8_t address[4] = {203, 0, 113, 9};
    entry.address = ip_from_v4(address);
    EXPECT_EQ(insert_server_row(&entry, *table, "203.0.113.9", 1), id);
    EXPECT_EQ(entry.hits, 7);
    EXPECT_STREQ(entry.name, "other");
    EXPECT_EQ(q(site ? "select count(*) from Sites" : "select count(*) from Proxys"), 1);
  }
  EXPECT_EQ(log().find("Insert Failed"), std::string::npos) << log();
}

}  // namespace
