// Group rows of newly stored entries, and blocking a site.
#include <string>

#include "store/policy.h"
#include "store_fixture.h"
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
  updategroupxref_db(&list, address, 55);
  EXPECT_EQ(t.query_int("SELECT COUNT(*) FROM GroupXRef"), 2);
  EXPECT_EQ(t.query_int("SELECT COUNT(*) FROM GroupXRef WHERE GroupId = 21 AND AddressId = 55"
                        " AND GroupType = 4"),
            1);
  EXPECT_EQ(t.query_int("SELECT COUNT(*) FROM GroupXRef WHERE GroupId = 23 AND AddressId = 55"
                        " AND GroupType = 4"),
            1);

  mask_list empty{};
  updategroupxref_db(&empty, address, 56);
  EXPECT_EQ(t.query_int("SELECT COUNT(*) FROM GroupXRef"), 2);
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

TEST_F(block_test, address_text_is_a_value_not_sql) {
  set_site_block_db("203.0.113.40' OR '1'='1", 0);
  EXPECT_EQ(t.query_int("SELECT COUNT(*) FROM Sites WHERE UsageLevel <> 1"), 0);
  EXPECT_EQ(t.query_int("SELECT COUNT(*) FROM GroupXRef WHERE GroupId = 6"), 0);
  driver_records();  // what the driver gets for such a text is the channel's business
}

}  // namespace
