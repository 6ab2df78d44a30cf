// Group rows of newly stored entries, and blocking a site.
#include <array>
#include <string>
#include <vector>

#include "tracking/policy.h"
#include "store/store_fixture.h"
#include "tracking/masks.h"

namespace {

using policy_test = store_test;

void put_mask(mask_list *list, const char *mask, int group_id, int group_type) {
  mask_entry &e = list->entries[list->count++];
  std::snprintf(e.mask, sizeof e.mask, "%s", mask);
  e.group_id = group_id;
  e.control = 0;
  e.group_type = group_type;
}

TEST_F(policy_test, groupxref_gets_a_row_for_every_matching_mask) {
  mask_list list{};
  put_mask(&list, "203.000.113.XXX", 21, 4);
  put_mask(&list, "198.051.100.XXX", 22, 4);
  put_mask(&list, "203.000.XXX.XXX", 23, 4);
  put_mask(&list, "203.000.113.xxx", 24, 4);  // lower-case x matches nothing
  uint8_t address[4] = {203, 0, 113, 7};
  updategroupxref_db(&list, ip_from_v4(address), 55);
  EXPECT_EQ(t.query_int("SELECT COUNT(*) FROM GroupXRef"), 2);
  EXPECT_EQ(t.query_int("SELECT COUNT(*) FROM GroupXRef WHERE GroupId = 21 AND AddressId = 55"
                        " AND GroupType = 4"),
            1);
  EXPECT_EQ(t.query_int("SELECT COUNT(*) FROM GroupXRef WHERE GroupId = 23 AND AddressId = 55"
                        " AND GroupType = 4"),
            1);

  mask_list empty{};
  updategroupxref_db(&empty, ip_from_v4(address), 56);
  EXPECT_EQ(t.query_int("SELECT COUNT(*) FROM GroupXRef"), 2);
}

TEST_F(policy_test, groupxref_goes_on_after_a_failed_insert) {
  mask_list list{};
  put_mask(&list, "203.000.113.XXX", 21, 4);
  put_mask(&list, "203.000.XXX.XXX", 23, 4);
  uint8_t address[4] = {203, 0, 113, 7};
  db_fail_next(1);
  updategroupxref_db(&list, ip_from_v4(address), 55);
  EXPECT_EQ(t.query_int("SELECT COUNT(*) FROM GroupXRef"), 1);
  EXPECT_EQ(t.query_int("SELECT GroupId FROM GroupXRef WHERE AddressId = 55"), 23);
  EXPECT_NE(log().find("Insert Failed @updatagroupxref_db"), std::string::npos);
}

TEST_F(policy_test, groupctl_inserts_one_row) {
  updategroupctl_db(5, 2, 77);
  EXPECT_EQ(t.query_int("SELECT COUNT(*) FROM GroupXRef WHERE GroupId = 5 AND AddressId = 77"
                        " AND GroupType = 2"),
            1);
  db_fail_next(1);
  updategroupctl_db(1, 1, 78);
  EXPECT_EQ(t.query_int("SELECT COUNT(*) FROM GroupXRef"), 1);
  EXPECT_NE(log().find("Insert Failed @updategroupctl_db"), std::string::npos);
}

class block_test : public store_test {
 protected:
  void SetUp() override {
    store_test::SetUp();
    t.sql("INSERT INTO Sites (SiteId, SiteAddress, UsageLevel, BlockedDate) VALUES"
          " (40, '203.0.113.40', 1, 0), (41, '203.0.113.41', 1, 0);"
          "INSERT INTO GroupXRef (GroupId, AddressId, GroupType) VALUES"
          " (5, 40, 2), (21, 40, 4), (5, 41, 2)");
  }
};

TEST_F(block_test, automatic_and_operator_blocks) {
  struct block_case {
    int automatic;
    int usage_level;
  };
  for (const block_case c : {block_case{1, 3}, block_case{0, 2}}) {
    SCOPED_TRACE(c.automatic);
    t.sql("UPDATE Sites SET UsageLevel = 1, BlockedDate = 0; UPDATE GroupXRef SET GroupId = 5"
          " WHERE GroupType = 2");
    int32_t today = 0, now = 0;
    db_datetime_int(&today, &now);
    set_site_block_db("203.0.113.40", c.automatic);
    EXPECT_EQ(t.query_int("SELECT UsageLevel FROM Sites WHERE SiteId = 40"), c.usage_level);
    EXPECT_EQ(t.query_int("SELECT BlockedDate FROM Sites WHERE SiteId = 40"), today);
    EXPECT_EQ(t.query_int("SELECT GroupId FROM GroupXRef WHERE AddressId = 40 AND GroupType = 2"),
              6);
    // Only the site control group moves; other sites and groups stay.
    EXPECT_EQ(t.query_int("SELECT GroupId FROM GroupXRef WHERE AddressId = 40 AND GroupType = 4"),
              21);
    EXPECT_EQ(t.query_int("SELECT GroupId FROM GroupXRef WHERE AddressId = 41"), 5);
    EXPECT_EQ(t.query_int("SELECT UsageLevel FROM Sites WHERE SiteId = 41"), 1);
    std::vector<driver_address> want = {{DEV_SITE_BLOCK, "203.0.113.40", 2}};
    EXPECT_EQ(driver_records(), want);
  }
}

TEST_F(block_test, site_without_a_row_still_reaches_the_driver) {
  set_site_block_db("203.0.113.99", 0);
  EXPECT_EQ(t.query_int("SELECT COUNT(*) FROM Sites WHERE UsageLevel <> 1"), 0);
  EXPECT_EQ(t.query_int("SELECT COUNT(*) FROM GroupXRef WHERE GroupId = 6"), 0);
  std::vector<driver_address> want = {{DEV_SITE_BLOCK, "203.0.113.99", 2}};
  EXPECT_EQ(driver_records(), want);
}

// The driver gets whatever the text parses to: the numbers up to the first
// character that does not fit when it holds a '.', else the hex pairs of a
// MAC address. No row changes either way.
TEST_F(block_test, address_text_is_a_value_not_sql) {
  struct text_case {
    const char *text;
    std::array<uint8_t, 6> address;  // bytes 2-7 of the driver's record
  };
  const text_case cases[] = {
      {"203.0.113.40' OR '1'='1", {203, 0, 113, 40, 0, 0}},
      {"x' OR '1'='1", {0, 0, 0, 0, 0, 0}},
      {"00a0c9112233' OR 1=1 --", {0x00, 0xa0, 0xc9, 0x11, 0x22, 0x33}},
  };
  for (const text_case &c : cases) {
    SCOPED_TRACE(c.text);
    set_site_block_db(c.text, 0);
    EXPECT_EQ(t.query_int("SELECT COUNT(*) FROM Sites WHERE UsageLevel <> 1"), 0);
    EXPECT_EQ(t.query_int("SELECT COUNT(*) FROM Sites WHERE BlockedDate <> 0"), 0);
    EXPECT_EQ(t.query_int("SELECT COUNT(*) FROM GroupXRef WHERE GroupId = 6"), 0);
    std::vector<raw_address> sent = raw_driver_records();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0][0] | sent[0][1] << 8, DEV_SITE_BLOCK);
    EXPECT_EQ(std::vector<uint8_t>(sent[0].begin() + 2, sent[0].begin() + 8),
              std::vector<uint8_t>(c.address.begin(), c.address.end()));
    EXPECT_EQ(sent[0][8] | sent[0][9] << 8, 2);
  }
}

// The select of the SiteId fails after the update before it has run: Sites
// is made a view without that column, whose updates reach the rows.
TEST_F(block_test, failed_site_select_stops_before_the_driver) {
  t.sql("ALTER TABLE Sites RENAME TO SiteRows;"
        "CREATE VIEW Sites AS SELECT SiteAddress, UsageLevel, BlockedDate FROM SiteRows;"
        "CREATE TRIGGER sites_update INSTEAD OF UPDATE ON Sites BEGIN"
        " UPDATE SiteRows SET UsageLevel = NEW.UsageLevel, BlockedDate = NEW.BlockedDate"
        " WHERE SiteAddress = OLD.SiteAddress; END;");
  set_site_block_db("203.0.113.40", 0);
  EXPECT_EQ(t.query_int("SELECT UsageLevel FROM SiteRows WHERE SiteId = 40"), 2);
  EXPECT_EQ(t.query_int("SELECT GroupId FROM GroupXRef WHERE AddressId = 40 AND GroupType = 2"),
            5);
  EXPECT_TRUE(driver_records().empty());
  const std::string l = log();
  EXPECT_NE(l.find("Select Failed @set_site_block2_db\n"), std::string::npos) << l;
  EXPECT_EQ(l.find("UsageLevel update failed @set_site_block1_db"), std::string::npos) << l;
}

}  // namespace
