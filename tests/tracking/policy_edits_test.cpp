// The operator's policy edits of a site: the row, its control group, the
// driver and the cached entry; the flushes that read an entry again.
#include <string>
#include <vector>

#include "tracking/policy.h"
#include "tracking/tracking_fixture.h"

namespace {

using policy_edits = tracking_test;

// A site blocked by the operator, with its cached entry and control group.
constexpr const char *SITE = "203.0.113.70";

class site_edits : public tracking_test {
 protected:
  void SetUp() override {
    tracking_test::SetUp();
    ASSERT_EQ(access(21, "198.51.100.7", SITE, "/seen"), 1);
    t->sql(std::string("update Sites set UsageLevel = 2, BlockedDate = 20261201 where "
                       "SiteAddress = '") + SITE + "'; update GroupXRef set GroupId = 6 where "
                       "GroupType = 2");
    flush_site(SITE);
    driver_records();  // what set-up told the driver
    ASSERT_NE(cached_site(SITE), nullptr);
    ASSERT_EQ(cached_site(SITE)->flags, FLAG_RESTRICTED);
  }
  long long column(const char *name) {
    return q(std::string("select ") + name + " from Sites where SiteAddress = '" + SITE + "'");
  }
};

TEST_F(site_edits, EachEditChangesRowGroupDriverAndEntryAsItShould) {
  struct edit {
    const char *name;
    void (*run)(const char *);
    long long usage, monitor, blocked_date, group;
    std::vector<sent_address> driver;
    int32_t flags;  // of the cached entry afterwards
  };
  const edit edits[] = {
      {"open", set_site_open_db, 1, 1, 0, 5, {{DEV_SITE_OPEN, SITE, 0}}, FLAG_RESTRICTED},
      {"nomon", set_site_nomon_db, 1, 0, 0, 7, {{DEV_SITE_OPEN, SITE, 0}},
       FLAG_RESTRICTED | FLAG_NOMON},
      // The driver and the group are left: the site stays blocked there.
      {"noauto", set_site_noauto_db, 0, 1, 0, 6, {}, FLAG_RESTRICTED | FLAG_OPEN},
      // Only the entry changes.
      {"auto", set_site_auto, 2, 1, 20261201, 6, {}, FLAG_RESTRICTED},
  };
  for (const edit &e : edits) {
    SCOPED_TRACE(e.name);
    t->sql(std::string("update Sites set UsageLevel = 2, MonitorLevel = 1, BlockedDate = "
                       "20261201 where SiteAddress = '") + SITE + "'; update GroupXRef set "
                       "GroupId = 6 where GroupType = 2");
    cached_site(SITE)->flags = FLAG_RESTRICTED | (e.run == set_site_auto ? FLAG_OPEN : 0);
    e.run(SITE);
    EXPECT_EQ(column("UsageLevel"), e.usage);
    EXPECT_EQ(column("MonitorLevel"), e.monitor);
    EXPECT_EQ(column("BlockedDate"), e.blocked_date);
    EXPECT_EQ(q("select GroupId from GroupXRef where GroupType = 2"), e.group);
    EXPECT_EQ(driver_records(), e.driver);
    EXPECT_EQ(cached_site(SITE)->flags, e.flags);
  }
}

TEST_F(site_edits, AnExemptBlockedSiteIsOpenedByTheNextFlush) {
  set_site_noauto_db(SITE);
  EXPECT_TRUE(driver_records().empty());
  flush_site(SITE);
  const std::vector<sent_address> want = {{DEV_SITE_OPEN, SITE, 0}};
  EXPECT_EQ(driver_records(), want);
  EXPECT_EQ(cached_site(SITE)->flags, FLAG_OPEN);
}

// A view without SiteId takes the updates but refuses the select of the
// SiteId: the edit stops there, before the group row and the driver.
TEST_F(site_edits, AFailedSiteSelectStopsBeforeTheDriver) {
  t->sql("ALTER TABLE Sites RENAME TO SiteRows;"
         "CREATE VIEW Sites AS SELECT SiteAddress, UsageLevel, MonitorLevel, BlockedDate FROM "
         "SiteRows;"
         "CREATE TRIGGER sites_update INSTEAD OF UPDATE ON Sites BEGIN UPDATE SiteRows SET "
         "UsageLevel = NEW.UsageLevel, MonitorLevel = NEW.MonitorLevel, BlockedDate = "
         "NEW.BlockedDate WHERE SiteAddress = OLD.SiteAddress; END;");
  struct edit {
    void (*run)(const char *);
    const char *select_error;
  };
  for (const edit &e : {edit{set_site_open_db, "Select Failed @set_site_open2_db\n"},
                        edit{set_site_nomon_db, "Select Failed @set_site_open2_db\n"}}) {
    const size_t logged = log().size();
    e.run(SITE);
    EXPECT_TRUE(driver_records().empty());
    EXPECT_EQ(q("select GroupId from GroupXRef where GroupType = 2"), 6);
    EXPECT_NE(log().substr(logged).find(e.select_error), std::string::npos);
    EXPECT_EQ(cached_site(SITE)->flags, FLAG_RESTRICTED);  // nor the entry
  }
  EXPECT_EQ(q("select UsageLevel * 10 + MonitorLevel from SiteRows where SiteAddress = '" +
              std::string(SITE) + "'"),
            10);
}

TEST_F(policy_edits, TextsThatAreNoAddressReachTheRowsAndDriverButNoEntry) {
  set_site_open_db("not-an-address");
  set_site_block_db("not-an-address", 0);
  const std::vector<sent_address> want = {{DEV_SITE_OPEN, "0.0.0.0", 0},
                                          {DEV_SITE_BLOCK, "0.0.0.0", 2}};
  EXPECT_EQ(driver_records(), want);
  flush_site("not-an-address");
  flush_client("203.0.113.1.5");
  set_site_auto("203.0.113.99");  // not cached: nothing is made
  set_site_noauto_db("203.0.113.99");
  EXPECT_TRUE(driver_records().empty());
  EXPECT_EQ(site_cache->count, 0);
  EXPECT_EQ(client_cache->count, 0);
}

TEST_F(policy_edits, FlushesTellTheDriverWhatTheRowsSay) {
  t->sql("insert into Sites (SiteAddress, SiteName, UsageLevel) values ('203.0.113.80', 'b', 3);"
         "insert into Workstations (WorkstationAddress, WorkstationName, UsageLevel, Forcelog, "
         "LType) values ('198.51.100.80', 'kiosk', 1, 1, 'L'), ('198.51.100.81', 'free', 2, 0, "
         "'L')");
  flush_site("203.0.113.80");
  flush_site("203.0.113.81");  // no row: an entry is made and the site opened
  flush_client("198.51.100.80");
  flush_client("198.51.100.81");
  const std::vector<sent_address> want = {{DEV_SITE_BLOCK, "203.0.113.80", 2},
                                          {DEV_SITE_OPEN, "203.0.113.81", 0},
                                          {DEV_CLIENT_RESTRICT, "198.51.100.80", 3},
                                          {DEV_CLIENT_OPEN, "198.51.100.81", 0}};
  EXPECT_EQ(driver_records(), want);
  ASSERT_NE(cached_site("203.0.113.81"), nullptr);
  EXPECT_LT(cached_site("203.0.113.81")->id, 1);
  EXPECT_EQ(cached_client("198.51.100.80")->level, 3);
}

TEST_F(policy_edits, KeywordEditsBindTheirTexts) {
  add_dicword_db("adult", "it's");
  add_dicword_db("adult", "x'); DROP TABLE KeyWords; --");
  EXPECT_EQ(q("select count(*) from KeyWords where KeyWordGroup = 'adult'"), 2);
  del_dicword_db("adult", "it's");
  del_dicword_db("adult", "%");  // no pattern matching
  EXPECT_EQ(qt("select KeyWord from KeyWords"), "x'); DROP TABLE KeyWords; --");
  EXPECT_STREQ(BLOCKLIST, "");  // the list in memory waits for a reload
}

}  // namespace
