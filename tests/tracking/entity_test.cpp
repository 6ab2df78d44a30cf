// The rows behind workstation, site, proxy and page entries: what a stored
// row gives an entry, and what a newly seen address gets.
#include <functional>

#include "tracking/tracking_fixture.h"

namespace {

class entity_rows : public tracking_test {
 protected:
  track_entry entry_for(const char *dotted, int32_t type = 0) {
    track_entry e;
    std::memset(&e, 0, sizeof e);
    e.address = ipa(dotted);
    std::memcpy(e.mac, TEST_MAC, 6);
    e.type = type;
    return e;
  }
  long long client_group(int id, int group_type) {
    return q("select GroupId from GroupXRef where AddressId = " + std::to_string(id) +
             " and GroupType = " + std::to_string(group_type));
  }
  int32_t today() {
    int32_t d = 0, t = 0;
    db_datetime_int(&d, &t);
    return d;
  }
};

struct control_case {
  int control;
  int usage;
  int monitor;
  int flags;
  int group;  // the control group row written
};

TEST_F(entity_rows, NewWorkstationTakesTheLevelsOfItsControlGroup) {
  const control_case cases[] = {
      {1, 2, 1, 0x00, 1}, {2, 1, 1, 0x08, 2}, {3, 1, 0, 0x28, 3}, {4, 2, 0, 0x20, 4},
      // No such group: the levels of group 1, the row keeps the value.
      {0, 2, 1, 0x00, 0}, {9, 2, 1, 0x00, 9},
  };
  int n = 0;
  for (const control_case &c : cases) {
    char address[16], mask[16];
    std::snprintf(address, sizeof address, "198.51.100.%d", 10 + n);
    std::snprintf(mask, sizeof mask, "198.051.100.%03d", 10 + n);
    ++n;
    SCOPED_TRACE(address);
    ASSERT_EQ(add_mask(mask, 0, c.control, MASKS_WKCNT), 1);

    track_entry *e = lookup_client(ipa(address), TEST_MAC, nullptr);
    ASSERT_NE(e, nullptr);
    ASSERT_GT(e->id, 0);
    std::string row = " from Workstations where WorkstationAddress = '" + std::string(address) + "'";
    EXPECT_EQ(q("select WorkstationId" + row), e->id);
    EXPECT_EQ(q("select UsageLevel" + row), c.usage);
    EXPECT_EQ(q("select MonitorLevel" + row), c.monitor);
    EXPECT_EQ(qt("select LType" + row), "L");
    EXPECT_EQ(qt("select WorkStationMacAddress" + row), "00a0c9112233");
    EXPECT_EQ(qt("select WorkstationName" + row), address);
    EXPECT_EQ(q("select Protect" + row), 1);
    EXPECT_EQ(q("select FirstDate" + row), today());
    EXPECT_EQ(q("select DateInt - FirstDate + TimeInt - FirstTime" + row), 0);
    EXPECT_EQ(client_group(e->id, 1), c.group);
    EXPECT_EQ(e->flags, c.flags);
    EXPECT_EQ(e->level, c.usage == 1 ? 2 : 0);
    EXPECT_EQ(e->type, ENTRY_WORKSTATION);
    std::vector<sent_address> expected;
    if (c.usage == 1) expected.push_back({DEV_CLIENT_RESTRICT, address, 2});
    EXPECT_EQ(driver_records(), expected);
  }
}

TEST_F(entity_rows, ControlValueComesFromTheFirstMatchingMaskElseTheDefault) {
  ASSERT_EQ(add_mask("198.051.100.04X", 0, 3, MASKS_WKCNT), 1);
  ASSERT_EQ(add_mask("198.051.100.040", 0, 2, MASKS_WKCNT), 1);
  track_entry *first = lookup_client(ipa("198.51.100.40"), TEST_MAC, nullptr);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(client_group(first->id, 1), 3);

  DEFAULT_WGROUP = 2;
  track_entry *other = lookup_client(ipa("198.51.100.50"), TEST_MAC, nullptr);
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(client_group(other->id, 1), 2);
  EXPECT_EQ(other->flags, FLAG_RESTRICTED);
}

TEST_F(entity_rows, EveryMatchingReportMaskGivesAGroupRow) {
  ASSERT_EQ(add_mask("198.051.100.XXX", 20, 0, MASKS_WKRPT), 1);
  ASSERT_EQ(add_mask("198.051.100.06X", 21, 0, MASKS_WKRPT), 1);
  ASSERT_EQ(add_mask("198.051.101.XXX", 22, 0, MASKS_WKRPT), 1);
  ASSERT_EQ(add_mask("203.000.113.XXX", 30, 0, MASKS_SIRPT), 1);
  ASSERT_EQ(add_mask("203.000.113.005", 31, 0, MASKS_SIRPT), 1);

  track_entry ws = entry_for("198.51.100.61");
  ASSERT_GT(lookup_client_db(&ws), 0);
  EXPECT_EQ(q("select count(*) from GroupXRef where GroupType = 3 and AddressId = " +
              std::to_string(ws.id)),
            2);
  EXPECT_EQ(q("select sum(GroupId) from GroupXRef where GroupType = 3"), 41);

  track_entry site = entry_for("203.0.113.5");
  ASSERT_GT(lookup_site_db(&site), 0);
  EXPECT_EQ(q("select sum(GroupId) from GroupXRef where GroupType = 4 and AddressId = " +
              std::to_string(site.id)),
            61);
  EXPECT_EQ(client_group(site.id, 2), 5);
}

TEST_F(entity_rows, AKnownProxyIsAlwaysControlGroupThree) {
  ASSERT_EQ(add_mask("XXX.XXX.XXX.XXX", 0, 1, MASKS_WKCNT), 1);
  track_entry local = entry_for("198.51.100.62", ENTRY_PROXY);
  ASSERT_GT(lookup_client_db(&local), 0);
  EXPECT_EQ(client_group(local.id, 1), 3);
  EXPECT_EQ(q("select UsageLevel * 10 + MonitorLevel from Workstations where "
              "WorkstationAddress = '198.51.100.62'"),
            10);

  // Even an external one, with only the local network watched: it gets its
  // row, though reading it back as external leaves it untracked.
  track_entry external = entry_for("203.0.113.62", ENTRY_PROXY);
  EXPECT_EQ(lookup_client_db(&external), -2);
  EXPECT_EQ(qt("select LType from Workstations where WorkstationAddress = '203.0.113.62'"), "E");
  EXPECT_EQ(q("select UsageLevel * 10 + MonitorLevel from Workstations where "
              "WorkstationAddress = '203.0.113.62'"),
            10);
}

TEST_F(entity_rows, ExternalWorkstationsAreTrackedOnlyInModeTwo) {
  track_entry e = entry_for("203.0.113.7");
  EXPECT_EQ(lookup_client_db(&e), -2);
  EXPECT_EQ(e.id, -2);
  EXPECT_EQ(q("select count(*) from Workstations"), 0);
  EXPECT_EQ(lookup_client(ipa("203.0.113.7"), TEST_MAC, &scratch[0]), nullptr);

  WORKMODE = 2;
  track_entry *tracked = lookup_client(ipa("203.0.113.7"), TEST_MAC, &scratch[0]);
  ASSERT_NE(tracked, nullptr);
  EXPECT_GT(tracked->id, 0);
  EXPECT_EQ(qt("select LType from Workstations where WorkstationAddress = '203.0.113.7'"), "E");
}

TEST_F(entity_rows, AStoredExternalRowIsReadButNotTrackedInModeOne) {
  t->sql("insert into Workstations (WorkstationId, WorkstationAddress, WorkstationName, LType) "
         "values (77, '198.51.100.70', 'far', 'E')");
  track_entry e = entry_for("198.51.100.70");
  EXPECT_EQ(get_clientid_db(&e), -2);
  EXPECT_EQ(e.id, 77);
  EXPECT_STREQ(e.name, "far");

  track_entry *cached = lookup_client(ipa("198.51.100.70"), TEST_MAC, nullptr);
  ASSERT_NE(cached, nullptr);
  EXPECT_EQ(cached->id, -2);
  EXPECT_EQ(q("select count(*) from Workstations"), 1);

  WORKMODE = 2;
  track_entry again = entry_for("198.51.100.70");
  EXPECT_EQ(get_clientid_db(&again), 77);
}

struct stored_client_case {
  const char *columns;  // UsageLevel, Forcelog, MonitorLevel, Proxy
  int flags;
  int level;
  int type;
};

TEST_F(entity_rows, AStoredWorkstationRowSetsTheEntry) {
  const stored_client_case cases[] = {
      {"2, 0, 1, 0", 0x00, 0, ENTRY_WORKSTATION}, {"1, 0, 1, 0", 0x08, 2, ENTRY_WORKSTATION},
      {"1, 1, 1, 0", 0x48, 3, ENTRY_WORKSTATION}, {"2, 1, 0, 0", 0x60, 1, ENTRY_WORKSTATION},
      {"2, 0, 1, 7", 0x00, 0, ENTRY_PROXY},
  };
  int n = 0;
  for (const stored_client_case &c : cases) {
    std::string address = "198.51.100." + std::to_string(80 + n++);
    SCOPED_TRACE(address + ": " + c.columns);
    t->sql("insert into Workstations (WorkstationAddress, WorkstationName, UsageLevel, Forcelog, "
           "MonitorLevel, Proxy, LType, Hits, Blocked) values ('" +
           address + "', 'ws-" + address + "', " + c.columns + ", 'L', 12, 3)");
    track_entry e = entry_for(address.c_str());
    int id = get_clientid_db(&e);
    EXPECT_EQ(id, q("select WorkstationId from Workstations where WorkstationAddress = '" +
                    address + "'"));
    EXPECT_EQ(e.id, id);
    EXPECT_EQ(e.flags, c.flags);
    EXPECT_EQ(e.level, c.level);
    EXPECT_EQ(e.type, c.type);
    EXPECT_EQ(e.hits, 12);
    EXPECT_EQ(e.blocked, 3);
    EXPECT_EQ(std::string(e.name), "ws-" + address);
  }
  EXPECT_TRUE(driver_records().empty());
}

struct stored_site_case {
  const char *usage;  // SQL value
  int monitor;
  int flags;
  int level;
};

TEST_F(entity_rows, AStoredSiteOrProxyRowSetsTheEntry) {
  const stored_site_case cases[] = {
      {"0", 1, 0x10, 0}, {"1", 1, 0x00, 0}, {"2", 1, 0x08, 2}, {"3", 1, 0x08, 2},
      {"4", 1, 0x00, 0}, {"NULL", 1, 0x00, 0}, {"1", 0, 0x20, 0}, {"2", 0, 0x28, 2},
  };
  struct table_kind {
    const char *table, *address_column, *name_column;
    std::function<int(track_entry *)> get;
    int type;
  };
  const table_kind kinds[] = {
      {"Sites", "SiteAddress", "SiteName", get_siteid_db, ENTRY_SITE},
      {"Proxys", "ProxAddress", "ProxName", get_proxid_db, ENTRY_PROXY},
  };
  for (const table_kind &k : kinds) {
    int n = 0;
    for (const stored_site_case &c : cases) {
      std::string address = "203.0.113." + std::to_string(100 + n++);
      SCOPED_TRACE(std::string(k.table) + " " + address);
      t->sql(std::string("insert into ") + k.table + " (" + k.address_column + ", " +
             k.name_column + ", UsageLevel, MonitorLevel, Hits, Blocked) values ('" + address +
             "', 'name', " + c.usage + ", " + std::to_string(c.monitor) + ", 5, 6)");
      track_entry e = entry_for(address.c_str());
      e.flags = 0x7f;
      int id = k.get(&e);
      EXPECT_GT(id, 0);
      EXPECT_EQ(e.id, id);
      EXPECT_EQ(e.type, k.type);
      EXPECT_EQ(e.flags, c.flags);
      EXPECT_EQ(e.level, c.level);
      EXPECT_EQ(e.hits, 5);
      EXPECT_EQ(e.blocked, 6);
      EXPECT_STREQ(e.name, "name");
    }
  }
}

TEST_F(entity_rows, NoRowGivesMinusOneAndTheEntryKeepsItsState) {
  track_entry site = entry_for("203.0.113.9");
  std::snprintf(site.name, sizeof site.name, " ");
  EXPECT_EQ(get_siteid_db(&site), -1);
  EXPECT_EQ(site.id, -1);
  EXPECT_STREQ(site.name, " ");
  EXPECT_EQ(q("select count(*) from Sites"), 0);
}

TEST_F(entity_rows, ANewSiteGetsItsRowAndControlGroup) {
  track_entry site = entry_for("203.0.113.5");
  site.flags = FLAG_NOMON;
  int id = lookup_site_db(&site);
  ASSERT_GT(id, 0);
  EXPECT_EQ(site.id, id);
  EXPECT_EQ(site.type, ENTRY_SITE);
  EXPECT_EQ(site.flags, 0);
  EXPECT_STREQ(site.name, "203.0.113.5");
  const std::string row = " from Sites where SiteId = " + std::to_string(id);
  EXPECT_EQ(qt("select SiteAddress" + row), "203.0.113.5");
  EXPECT_EQ(qt("select SiteName" + row), "203.0.113.5");
  EXPECT_EQ(q("select UsageLevel" + row), 1);
  EXPECT_EQ(q("select MonitorLevel" + row), 1);
  EXPECT_EQ(q("select Proxy" + row), 0);
  EXPECT_EQ(q("select Protect" + row), 1);
  EXPECT_EQ(q("select FirstDate" + row), today());
  EXPECT_EQ(q("select DateInt - FirstDate + TimeInt - FirstTime" + row), 0);
  EXPECT_EQ(client_group(id, 2), 5);
  EXPECT_TRUE(driver_records().empty());

  // Found again, never inserted twice.
  track_entry again = entry_for("203.0.113.5");
  EXPECT_EQ(lookup_site_db(&again), id);
  EXPECT_EQ(q("select count(*) from Sites"), 1);
}

TEST_F(entity_rows, WithTheBlockedDefaultGroupANewSiteStartsBlocked) {
  DEFAULT_SGROUP = 6;
  track_entry site = entry_for("203.0.113.6");
  int id = lookup_site_db(&site);
  ASSERT_GT(id, 0);
  EXPECT_EQ(driver_records(), (std::vector<sent_address>{{DEV_SITE_BLOCK, "203.0.113.6", 2}}));
  EXPECT_EQ(q("select UsageLevel from Sites where SiteId = " + std::to_string(id)), 2);
  EXPECT_EQ(client_group(id, 2), 6);
  EXPECT_EQ(site.flags, FLAG_RESTRICTED);
  EXPECT_EQ(site.level, 2);
}

TEST_F(entity_rows, ANewProxyGetsARowWithoutGroupsOrDriverRecords) {
  ASSERT_EQ(add_mask("XXX.XXX.XXX.XXX", 30, 0, MASKS_SIRPT), 1);
  DEFAULT_SGROUP = 6;
  track_entry proxy = entry_for("203.0.113.7");
  int id = lookup_proxy_db(&proxy);
  ASSERT_GT(id, 0);
  EXPECT_EQ(proxy.type, ENTRY_PROXY);
  EXPECT_EQ(q("select UsageLevel * 10 + MonitorLevel from Proxys where ProxId = " +
              std::to_string(id)),
            11);
  EXPECT_EQ(qt("select ProxName from Proxys where ProxId = " + std::to_string(id)),
            "203.0.113.7");
  EXPECT_EQ(q("select count(*) from GroupXRef"), 0);
  EXPECT_TRUE(driver_records().empty());
}

// A lookup whose select cannot run must not take the address for new: the
// row may well exist, and a second one would split its counts.
TEST_F(entity_rows, AFailedSelectNeverInsertsASecondRow) {
  t->sql("insert into Sites (SiteAddress, SiteName) values ('203.0.113.5', 's');"
         "insert into Proxys (ProxAddress, ProxName) values ('203.0.113.5', 'p');"
         "insert into Workstations (WorkstationAddress, WorkstationName, LType) "
         "values ('198.51.100.7', 'w', 'L');"
         "insert into Pages (SiteId, PageTitle) values (1, 'HTTP:/');");
  struct lookup_kind {
    const char *name;
    const char *address;
    std::function<int(track_entry *)> lookup;
    const char *count;
  };
  const lookup_kind kinds[] = {
      {"site", "203.0.113.5", lookup_site_db, "select count(*) from Sites"},
      {"proxy", "203.0.113.5", lookup_proxy_db, "select count(*) from Proxys"},
      {"workstation", "198.51.100.7", lookup_client_db, "select count(*) from Workstations"},
  };
  for (const lookup_kind &k : kinds) {
    SCOPED_TRACE(k.name);
    track_entry e = entry_for(k.address);
    db_fail_next(1);
    EXPECT_EQ(k.lookup(&e), -1);
    EXPECT_LT(e.id, 1);
    EXPECT_EQ(q(k.count), 1);
    EXPECT_GT(k.lookup(&e), 0);
    EXPECT_EQ(q(k.count), 1);
  }

  track_entry site = entry_for("203.0.113.5");
  site.id = 1;
  access_request request{};
  request.site = &site;
  std::snprintf(request.text, sizeof request.text, "HTTP:/");
  db_fail_next(1);
  EXPECT_EQ(lookup_page_db(&request), -1);
  EXPECT_EQ(q("select count(*) from Pages"), 1);
  EXPECT_EQ(lookup_page_db(&request), 1);
  EXPECT_NE(log().find("Select Failed @get_pageid_db"), std::string::npos);
  EXPECT_NE(log().find("Select Failed @get_siteid_db"), std::string::npos);
}

TEST_F(entity_rows, PagesAreKeyedBySiteAndText) {
  track_entry a = entry_for("203.0.113.5"), b = entry_for("203.0.113.6");
  ASSERT_GT(lookup_site_db(&a), 0);
  ASSERT_GT(lookup_site_db(&b), 0);
  access_request request{};
  std::snprintf(request.text, sizeof request.text, "HTTP:/index.html");

  request.site = &a;
  EXPECT_EQ(get_pageid_db(&request), -1);
  EXPECT_EQ(request.page_id, -1);
  int on_a = lookup_page_db(&request);
  ASSERT_GT(on_a, 0);
  EXPECT_EQ(request.page_id, on_a);
  EXPECT_EQ(lookup_page_db(&request), on_a);

  request.site = &b;
  int on_b = lookup_page_db(&request);
  ASSERT_GT(on_b, 0);
  EXPECT_NE(on_a, on_b);

  std::snprintf(request.text, sizeof request.text, "HTTP:/INDEX.html");
  EXPECT_NE(lookup_page_db(&request), on_b);
  EXPECT_EQ(q("select count(*) from Pages"), 3);
  EXPECT_EQ(q("select count(*) from Pages where DateInt = " + std::to_string(today())), 3);
}

}  // namespace
