// Workstations rows and the monitor's sensor name. On a PostgreSQL store,
// shared by several monitors, a workstation is its address at one sensor:
// the same address seen by two monitors is two rows, each found again by
// its own monitor only. An SQLite file behaves as before the Sensor
// column: rows found by address alone, and files made without the column
// still work.
#include <cstring>
#include <string>

#include "store/store_fixture.h"
#include "store/store_kind.h"
#include "tracking/entity_db.h"
#include "tracking/special_rows.h"
#include "tracking/tracking_fixture.h"

namespace {

class sensor_rows : public on_each_store<tracking_test> {
 protected:
  void TearDown() override {
    on_each_store::TearDown();
    store_set_sensor("");
  }

  // Read through the monitor's own connection, so on either store.
  long long n(const char *sql, db_params params = {}) {
    long long v = -999;
    if (db_open_table(sql, "Count failed @test", kw_db, params) && !db_eof(kw_db)) {
      int32_t got = 0;
      if (db_getint(kw_db, "n", &got)) v = got;
    }
    db_close_table(kw_db);
    return v;
  }
  std::string text(const char *sql, db_params params = {}) {
    char out[128] = "?";
    if (db_open_table(sql, "Read failed @test", kw_db, params) && !db_eof(kw_db))
      db_getchar(kw_db, "t", out, sizeof out);
    db_close_table(kw_db);
    return out;
  }

  static track_entry workstation(const char *dotted) {
    track_entry e;
    std::memset(&e, 0, sizeof e);
    e.address = ipa(dotted);
    std::memcpy(e.mac, TEST_MAC, 6);
    return e;
  }
  // The workstation's row as the named monitor finds or makes it.
  int row_of(const char *sensor, const char *dotted) {
    store_set_sensor(sensor);
    track_entry e = workstation(dotted);
    return lookup_client_db(&e);
  }
};

INSTANTIATE_TEST_SUITE_P(Stores, sensor_rows, EACH_STORE, store_kind_name);

TEST_P(sensor_rows, TheSameAddressAtTwoSensorsIsTwoRowsOnlyOnASharedStore) {
  const bool shared = on_postgres();
  const int north = row_of("north", "198.51.100.5");
  ASSERT_GT(north, 0) << log();
  const int south = row_of("south", "198.51.100.5");
  ASSERT_GT(south, 0) << log();
  // Each monitor finds its own row again.
  EXPECT_EQ(row_of("north", "198.51.100.5"), north);
  EXPECT_EQ(row_of("south", "198.51.100.5"), south);
  const char *count = "select count(*) as n from Workstations where WorkstationAddress = ?";
  const char *sensor_of = "select Sensor as t from Workstations where WorkstationId = ?";
  if (shared) {
    EXPECT_NE(north, south);
    EXPECT_EQ(n(count, {"198.51.100.5"}), 2);
    EXPECT_EQ(text(sensor_of, {north}), "north");
    EXPECT_EQ(text(sensor_of, {south}), "south");
  } else {
    // One monitor per file: the row it has always found, with no sensor.
    EXPECT_EQ(north, south);
    EXPECT_EQ(n(count, {"198.51.100.5"}), 1);
    EXPECT_EQ(text(sensor_of, {north}), "");
  }
  EXPECT_EQ(log().find("Failed"), std::string::npos) << log();
}

TEST_P(sensor_rows, ARestrictedWorkstationIsLoadedOnlyByItsOwnMonitor) {
  const bool shared = on_postgres();
  const int north = row_of("north", "198.51.100.8");
  ASSERT_GT(north, 0) << log();
  ASSERT_TRUE(db_exec_query("UPDATE Workstations SET UsageLevel = 1 WHERE WorkstationId = ?",
                            "Update failed @test", kw_db, {north}));
  {
    address_cache south(CLIENT_CACHE_SIZE);
    store_set_sensor("south");
    ASSERT_EQ(read_special_clients(south.table), 1) << log();
    // The south monitor restricts it only when it is the same row.
    EXPECT_EQ(south.find("198.51.100.8") != nullptr, !shared);
  }
  address_cache north_cache(CLIENT_CACHE_SIZE);
  store_set_sensor("north");
  ASSERT_EQ(read_special_clients(north_cache.table), 1) << log();
  track_entry *own = north_cache.find("198.51.100.8");
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(own->id, north);
}

// A file made before the column: lookups and new rows as before it.
using old_sqlite_file = tracking_test;

TEST_F(old_sqlite_file, WithoutTheSensorColumnStillGetsWorkstations) {
  // As such files were made: the address index alone.
  t->sql("DROP INDEX Workstations_WorkstationAddress_Sensor");
  t->sql("ALTER TABLE Workstations DROP COLUMN Sensor");
  t->sql("CREATE INDEX Workstations_WorkstationAddress ON Workstations (WorkstationAddress)");
  store_set_sensor("north");
  track_entry e;
  std::memset(&e, 0, sizeof e);
  e.address = ipa("198.51.100.9");
  const int id = lookup_client_db(&e);
  EXPECT_GT(id, 0) << log();
  track_entry again;
  std::memset(&again, 0, sizeof again);
  again.address = ipa("198.51.100.9");
  EXPECT_EQ(get_clientid_db(&again), id);
  EXPECT_EQ(q("select count(*) from Workstations"), 1);
  EXPECT_EQ(log().find("Failed"), std::string::npos) << log();
  store_set_sensor("");
}

}  // namespace
