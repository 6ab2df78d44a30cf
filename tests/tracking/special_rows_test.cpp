// The special sites and workstations, the mask loads and the login check
// of a workstation.
#include <string>

#include "store/store_fixture.h"
#include "tracking/client_type.h"
#include "tracking/masks.h"
#include "tracking/special_rows.h"
#include "tracking/tracking.h"

namespace {

// The loads fill the mask lists, which belong to tracking: each test
// starts and ends with them empty.
class loads_test : public store_test {
 protected:
  void SetUp() override {
    store_test::SetUp();
    tracking_stop();
  }
  void TearDown() override {
    tracking_stop();
    store_test::TearDown();
  }
};

TEST_F(loads_test, tracking_start_empties_the_mask_lists_before_it_fills_them) {
  t.sql("INSERT INTO IPLicMask (Mask) VALUES ('198.051.100.XXX')");
  for (mask_list *l : {&local_masks, &wkcnt_masks, &wkrpt_masks, &sirpt_masks}) l->count = 3;
  ASSERT_EQ(tracking_start(), 1);
  EXPECT_EQ(local_masks.count, 1);
  for (mask_list *l : {&wkcnt_masks, &wkrpt_masks, &sirpt_masks}) EXPECT_EQ(l->count, 0);
  tracking_stop();
  for (mask_list *l : {&local_masks, &wkcnt_masks, &wkrpt_masks, &sirpt_masks})
    EXPECT_EQ(l->count, 0);
}

TEST_F(loads_test, special_sites_take_their_state_and_blocked_ones_reach_the_driver) {
  t.sql(
      "INSERT INTO Sites (SiteId, SiteAddress, SiteName, Hits, Blocked, UsageLevel, MonitorLevel)"
      " VALUES (10, NULL, 'nameless', 1, 1, 2, 1),"
      "        (11, '203.0.113.4', 'four.example', 40, 4, 4, 1),"
      "        (12, '203.0.113.3', 'three.example', 30, 3, 3, 0),"
      "        (13, '203.0.113.2', 'two.example', 20, 2, 2, 1),"
      "        (14, '203.0.113.10', 'open.example', 10, 0, 0, 1),"
      "        (15, '203.0.113.9', 'plain.example', 9, 0, 1, 1),"
      "        (16, 'bogus.example', 'bogus', 1, 1, 2, 1),"
      "        (17, '203.0.113.256', 'wide', 1, 1, 2, 1)");
  address_cache cache(SITE_CACHE_SIZE);
  ASSERT_NE(cache.table, nullptr);
  ASSERT_EQ(read_special_sites(cache.table), 1);

  struct expected_site {
    const char *address;
    int32_t id, flags, level, hits, blocked;
    const char *name;
  };
  const expected_site sites[] = {
      {"203.0.113.4", 11, 0, 0, 40, 4, "four.example"},  // UsageLevel 4: open
      {"203.0.113.3", 12, FLAG_RESTRICTED | FLAG_NOMON, 2, 30, 3, "three.example"},
      {"203.0.113.2", 13, FLAG_RESTRICTED, 2, 20, 2, "two.example"},
      {"203.0.113.10", 14, FLAG_OPEN, 0, 10, 0, "open.example"},
  };
  for (const expected_site &s : sites) {
    SCOPED_TRACE(s.address);
    track_entry *e = cache.find(s.address);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->type, ENTRY_SITE);
    EXPECT_EQ(e->id, s.id);
    EXPECT_EQ(e->flags, s.flags);
    EXPECT_EQ(e->level, s.level);
    EXPECT_EQ(e->hits, s.hits);
    EXPECT_EQ(e->blocked, s.blocked);
    EXPECT_STREQ(e->name, s.name);
  }
  EXPECT_EQ(cache.find("203.0.113.9"), nullptr);  // ordinary: not selected

  std::vector<driver_address> want = {{DEV_SITE_BLOCK, "203.0.113.3", 2},
                                      {DEV_SITE_BLOCK, "203.0.113.2", 2}};
  EXPECT_EQ(driver_records(), want);
  EXPECT_NE(log().find("Not a valid ip address [bogus.example]"), std::string::npos);
  EXPECT_NE(log().find("Not a valid ip address [203.0.113.256]"), std::string::npos);
  EXPECT_NE(log().find("Not a valid ip address []"), std::string::npos);
}

// Rows written outside the service may leave the level columns null; an
// unreadable level counts as it does for a row read at an access: sites 1
// and 1, workstations UsageLevel 2 and MonitorLevel 1.
TEST_F(loads_test, unreadable_levels_of_special_rows_count_as_the_ordinary_values) {
  t.sql("INSERT INTO Sites (SiteId, SiteAddress, SiteName, UsageLevel, MonitorLevel) VALUES"
        " (30, '203.0.113.30', 'blocked', 2, NULL), (31, '203.0.113.31', 'quiet', NULL, 0);"
        "INSERT INTO Workstations (WorkstationId, WorkstationAddress, WorkstationName,"
        " UsageLevel, Forcelog, MonitorLevel, Proxy, LType) VALUES"
        " (32, '198.51.100.32', 'mustlog', 2, 1, NULL, 0, 'L'),"
        " (33, '198.51.100.33', 'nousage', NULL, 1, 1, 0, 'L')");
  ASSERT_EQ(t.query_int("SELECT COUNT(*) FROM Sites WHERE MonitorLevel IS NULL"), 1);
  ASSERT_EQ(t.query_int("SELECT COUNT(*) FROM Workstations WHERE UsageLevel IS NULL"), 1);

  struct expected_entry {
    const char *address;
    int32_t flags, level;
  };
  address_cache sites(SITE_CACHE_SIZE);
  ASSERT_EQ(read_special_sites(sites.table), 1);
  const expected_entry site_rows[] = {
      {"203.0.113.30", FLAG_RESTRICTED, 2},  // blocked and monitored
      {"203.0.113.31", FLAG_NOMON, 0},       // not open: only not monitored
  };
  for (const expected_entry &s : site_rows) {
    SCOPED_TRACE(s.address);
    track_entry *e = sites.find(s.address);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->flags, s.flags);
    EXPECT_EQ(e->level, s.level);
  }

  address_cache clients(CLIENT_CACHE_SIZE);
  ASSERT_EQ(read_special_clients(clients.table), 1);
  const expected_entry client_rows[] = {
      {"198.51.100.32", FLAG_FORCELOG, 1},  // monitored
      {"198.51.100.33", FLAG_FORCELOG, 1},  // not restricted
  };
  for (const expected_entry &c : client_rows) {
    SCOPED_TRACE(c.address);
    track_entry *e = clients.find(c.address);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->flags, c.flags);
    EXPECT_EQ(e->level, c.level);
  }

  std::vector<driver_address> want = {{DEV_SITE_BLOCK, "203.0.113.30", 2},
                                      {DEV_CLIENT_RESTRICT, "198.51.100.32", 1},
                                      {DEV_CLIENT_RESTRICT, "198.51.100.33", 1}};
  EXPECT_EQ(driver_records(), want);
}

// A cache with room for one entry: the row that finds no room is skipped,
// logged, and never told to the driver; the load goes on and succeeds.
TEST_F(loads_test, special_rows_without_room_in_the_cache_are_skipped) {
  t.sql("INSERT INTO Sites (SiteId, SiteAddress, UsageLevel) VALUES"
        " (40, '203.0.113.40', 2), (41, '203.0.113.41', 2);"
        "INSERT INTO Workstations (WorkstationId, WorkstationAddress, UsageLevel, LType) VALUES"
        " (42, '198.51.100.42', 1, 'L'), (43, '198.51.100.43', 1, 'L')");
  struct kind {
    const char *name;
    int (*load)(idx_table *);
    const char *addresses[2];
    uint16_t code;
    const char *message;
  };
  const kind kinds[] = {
      {"sites", read_special_sites, {"203.0.113.40", "203.0.113.41"}, DEV_SITE_BLOCK,
       "Error :Failed to allocate special site cache entry."},
      {"workstations", read_special_clients, {"198.51.100.42", "198.51.100.43"},
       DEV_CLIENT_RESTRICT, "Error :Failed to allocate special client cache entry."},
  };
  for (const kind &k : kinds) {
    SCOPED_TRACE(k.name);
    address_cache cache(1);
    ASSERT_NE(cache.table, nullptr);
    EXPECT_EQ(k.load(cache.table), 1);
    // Which of the two rows comes first is the database's business.
    track_entry *first = cache.find(k.addresses[0]);
    track_entry *second = cache.find(k.addresses[1]);
    ASSERT_TRUE((first == nullptr) != (second == nullptr));
    const char *loaded = first ? k.addresses[0] : k.addresses[1];
    std::vector<driver_address> want = {{k.code, loaded, 2}};
    EXPECT_EQ(driver_records(), want);
    EXPECT_NE(log().find(k.message), std::string::npos);
  }
}

TEST_F(loads_test, special_sites_fail_when_the_select_fails) {
  address_cache cache(SITE_CACHE_SIZE);
  db_fail_next(1);
  EXPECT_EQ(read_special_sites(cache.table), 0);
  EXPECT_NE(log().find("Select failed @read_special_sites"), std::string::npos);
}

TEST_F(loads_test, special_clients_need_a_local_row_and_a_special_state) {
  t.sql(
      "INSERT INTO Workstations (WorkstationId, WorkstationAddress, WorkstationName, UsageLevel,"
      " Forcelog, MonitorLevel, Proxy, LType, Hits, Blocked) VALUES"
      " (21, '198.51.100.10', 'external', 1, 1, 1, 0, 'E', 5, 5),"
      " (22, '198.51.100.11', 'proxy7', 2, 0, 1, 7, 'L', 5, 5),"
      " (23, '198.51.100.12', 'proxy1', 2, 0, 1, 1, 'L', 12, 2),"
      " (24, '198.51.100.13', 'locked', 1, 1, 1, 0, 'L', 13, 3),"
      " (25, '198.51.100.14', 'quiet', 2, 0, 0, 0, 'Local', 14, 4),"
      " (26, '198.51.100.15', 'mustlog', 2, 1, 1, 0, 'L', 15, 5),"
      " (27, '198.51.100', 'short', 1, 0, 1, 0, 'L', 1, 1),"
      " (28, '198.51.100.16', 'notype', 1, 0, 1, 0, NULL, 1, 1),"
      " (29, NULL, 'noaddress', 1, 1, 1, 0, 'L', 1, 1)");
  address_cache cache(CLIENT_CACHE_SIZE);
  ASSERT_NE(cache.table, nullptr);
  ASSERT_EQ(read_special_clients(cache.table), 1);

  struct expected_client {
    const char *address;
    int32_t id, type, flags, level;
  };
  const expected_client clients[] = {
      {"198.51.100.12", 23, ENTRY_PROXY, 0, 0},
      {"198.51.100.13", 24, ENTRY_WORKSTATION, FLAG_RESTRICTED | FLAG_FORCELOG, 3},
      {"198.51.100.14", 25, ENTRY_WORKSTATION, FLAG_NOMON, 0},
      {"198.51.100.15", 26, ENTRY_WORKSTATION, FLAG_FORCELOG, 1},
  };
  for (const expected_client &c : clients) {
    SCOPED_TRACE(c.address);
    track_entry *e = cache.find(c.address);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->id, c.id);
    EXPECT_EQ(e->type, c.type);
    EXPECT_EQ(e->flags, c.flags);
    EXPECT_EQ(e->level, c.level);
  }
  for (const char *absent : {"198.51.100.10", "198.51.100.11", "198.51.100.16"})
    EXPECT_EQ(cache.find(absent), nullptr) << absent;
  EXPECT_EQ(cache.find("198.51.100.13")->hits, 13);
  EXPECT_EQ(cache.find("198.51.100.13")->blocked, 3);
  EXPECT_STREQ(cache.find("198.51.100.13")->name, "locked");

  std::vector<driver_address> want = {{DEV_CLIENT_RESTRICT, "198.51.100.13", 3},
                                      {DEV_CLIENT_RESTRICT, "198.51.100.15", 1}};
  EXPECT_EQ(driver_records(), want);
  std::string l = log();
  EXPECT_NE(l.find("locked 13 3"), std::string::npos);
  EXPECT_NE(l.find("Not a valid ip address [198.51.100]"), std::string::npos);
  // The row without an address is passed over as unreadable, alone.
  EXPECT_NE(l.find("Error : Get Field failed @read_special_clients"), std::string::npos);
  EXPECT_EQ(l.find("Not a valid ip address []"), std::string::npos);
  EXPECT_EQ(l.find("noaddress"), std::string::npos);
}

TEST_F(loads_test, masks_go_to_the_list_their_group_type_names) {
  t.sql("INSERT INTO IPLicMask (Mask, Type) VALUES ('198.051.100.XXX', 0), ('010.000.XXX.XXX', 1);"
        "INSERT INTO GroupMask (GroupMask, GroupId, GroupType, Control) VALUES"
        " ('192.168.000.XXX', 30, 0, 0), ('198.051.100.0XX', 31, 1, 2),"
        " ('198.051.100.XXX', 32, 2, 0), ('198.051.100.1XX', 33, 3, 0),"
        " ('203.000.113.XXX', 34, 4, 0), ('203.000.113.0XX', 35, 5, 0),"
        " ('203.000.113.1XX', 36, -1, 0)");
  ASSERT_EQ(read_Licmasks_db(), 1);
  ASSERT_EQ(read_groups_db(), 1);

  ASSERT_EQ(local_masks.count, 3);
  EXPECT_STREQ(local_masks.entries[0].mask, "198.051.100.XXX");
  EXPECT_STREQ(local_masks.entries[1].mask, "010.000.XXX.XXX");
  EXPECT_EQ(local_masks.entries[1].group_id, 0);
  EXPECT_STREQ(local_masks.entries[2].mask, "192.168.000.XXX");
  EXPECT_EQ(local_masks.entries[2].group_id, 30);

  ASSERT_EQ(wkcnt_masks.count, 1);
  EXPECT_STREQ(wkcnt_masks.entries[0].mask, "198.051.100.0XX");
  EXPECT_EQ(wkcnt_masks.entries[0].group_id, 31);
  EXPECT_EQ(wkcnt_masks.entries[0].control, 2);
  EXPECT_EQ(wkcnt_masks.entries[0].group_type, 1);
  ASSERT_EQ(wkrpt_masks.count, 1);
  EXPECT_EQ(wkrpt_masks.entries[0].group_id, 33);
  ASSERT_EQ(sirpt_masks.count, 1);
  EXPECT_EQ(sirpt_masks.entries[0].group_id, 34);
  EXPECT_EQ(sirpt_masks.entries[0].group_type, 4);

  db_fail_next(1);
  EXPECT_EQ(read_groups_db(), 0);
  db_fail_next(1);
  EXPECT_EQ(read_Licmasks_db(), 0);
}

TEST_F(loads_test, write_mask_inserts_a_new_mask_once) {
  write_mask_db("198.051.100.XXX");
  write_mask_db("198.051.100.XXX");
  EXPECT_EQ(t.query_int("SELECT COUNT(*) FROM IPLicMask WHERE Mask = '198.051.100.XXX'"), 1);
  write_mask_db("x' OR '1'='1");
  EXPECT_EQ(t.query_int("SELECT COUNT(*) FROM IPLicMask"), 2);
  ASSERT_EQ(read_Licmasks_db(), 1);
  EXPECT_EQ(local_masks.count, 2);
}

class client_type_test : public store_test {
 protected:
  void SetUp() override {
    store_test::SetUp();
    t.sql("INSERT INTO Workstations (WorkstationAddress, UsageLevel, Forcelog, LType) VALUES"
          " ('198.51.100.20', 2, 1, 'L'), ('198.51.100.21', 1, 1, 'L'),"
          " ('198.51.100.22', 1, 0, 'L')");
  }
  track_entry entry_for(const char *text) {
    track_entry e{};
    EXPECT_TRUE(parse_ip_address(text, &e.address));
    e.type = ENTRY_WORKSTATION;
    e.level = 3;
    return e;
  }
};

TEST_F(client_type_test, logout_and_login_tell_the_driver_the_login_bit) {
  struct step {
    const char *address;
    int logout;
    int32_t type;
    std::vector<driver_address> sent;
  };
  const step steps[] = {
      {"198.51.100.20", 1, ENTRY_WORKSTATION, {{DEV_CLIENT_RESTRICT, "198.51.100.20", 1}}},
      {"198.51.100.20", 0, ENTRY_CONSOLE_USER, {{DEV_CLIENT_RESTRICT, "198.51.100.20", 0}}},
      {"198.51.100.21", 1, ENTRY_WORKSTATION, {{DEV_CLIENT_RESTRICT, "198.51.100.21", 3}}},
      {"198.51.100.21", 0, ENTRY_CONSOLE_USER, {{DEV_CLIENT_RESTRICT, "198.51.100.21", 2}}},
      {"198.51.100.22", 1, ENTRY_WORKSTATION, {}},  // no Forcelog: the driver is not told
      {"198.51.100.22", 0, ENTRY_CONSOLE_USER, {}},
  };
  for (const step &s : steps) {
    SCOPED_TRACE(std::string(s.address) + (s.logout ? " logout" : " login"));
    track_entry e = entry_for(s.address);
    EXPECT_EQ(set_client_type(&e, s.logout), 1);
    EXPECT_EQ(e.type, s.type);
    EXPECT_EQ(e.level, 3);  // the entry's own level is not changed
    EXPECT_EQ(driver_records(), s.sent);
  }
}

TEST_F(client_type_test, without_a_row_nothing_changes) {
  track_entry e = entry_for("198.51.100.99");
  EXPECT_EQ(set_client_type(&e, 1), 1);
  EXPECT_EQ(e.type, ENTRY_WORKSTATION);
  e.type = ENTRY_CONSOLE_USER;
  EXPECT_EQ(set_client_type(&e, 1), 1);
  EXPECT_EQ(e.type, ENTRY_CONSOLE_USER);
  EXPECT_TRUE(driver_records().empty());

  track_entry f = entry_for("198.51.100.20");
  db_fail_next(1);
  EXPECT_EQ(set_client_type(&f, 1), 0);
  EXPECT_TRUE(driver_records().empty());
}

}  // namespace
