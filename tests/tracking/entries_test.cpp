// Tracking entries: the cache callbacks, the RADIUS slot pool and the
// formatting helpers.
#include "tracking/entries.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>

#include "tracking/table.h"

namespace {

TEST(NewEntries, AddressEntryDefaults) {
  const uint8_t key[4] = {198, 51, 100, 23};
  const ip_address mapped = ip_from_v4(key);
  auto *e = static_cast<track_entry *>(create_address_entry(&mapped));
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->address, mapped);
  EXPECT_EQ(e->id, 0);
  EXPECT_EQ(e->type, 0);
  EXPECT_STREQ(e->name, "");
  EXPECT_EQ(e->user, nullptr);
  EXPECT_EQ(e->hits, 0);
  EXPECT_EQ(e->first_seen, 0);
  EXPECT_EQ(free_entry(e), 1);
}

TEST(NewEntries, UserEntryNameIsCutTo67) {
  const std::string long_name(90, 'u');
  auto *e = static_cast<track_entry *>(create_user_entry(long_name.c_str()));
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(std::string(e->name), std::string(67, 'u'));
  EXPECT_EQ(e->id, 0);
  free_entry(e);
}

TEST(NameKeys, OrderIsCaseSensitiveUnsignedBytes) {
  struct Case {
    const char *key, *name;
    int expected;
  };
  const Case cases[] = {
      {"alice", "alice", 0},   {"Alice", "alice", -1}, {"alice", "Alice", 1},
      {"bob", "bobby", -1},    {"bobby", "bob", 1},    {"\xe9mile", "zed", 1},  // 0xe9 > 'z'
      {"", "a", -1},
  };
  for (const auto &c : cases) {
    track_entry e{};
    std::strcpy(e.name, c.name);
    EXPECT_EQ(compare_name_key(c.key, &e), c.expected) << c.key << " vs " << c.name;
  }
  EXPECT_EQ(compare_name_key("anyone", nullptr), 0);
}

struct UserCache : ::testing::Test {
  idx_table *t = table_init(USER_CACHE_SIZE, compare_name_key, create_user_entry, free_entry);
  void TearDown() override { table_destroy(t); }
};

TEST_F(UserCache, NamesDifferingInCaseAreTwoUsers) {
  auto *lower = static_cast<track_entry *>(table_insert("jsmith", t));
  auto *upper = static_cast<track_entry *>(table_insert("JSmith", t));
  ASSERT_TRUE(lower && upper);
  EXPECT_NE(lower, upper);
  EXPECT_EQ(table_find("jsmith", t), lower);
  EXPECT_EQ(table_find("JSmith", t), upper);
  EXPECT_EQ(table_find("JSMITH", t), nullptr);
}

// The entry keeps only 67 characters of a name; the same long name must
// still find that entry instead of making a new one at every login.
TEST_F(UserCache, LongNameFindsItsCutEntry) {
  const std::string name = std::string(70, 'r') + "@example";
  auto *first = table_insert(name.c_str(), t);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(table_insert(name.c_str(), t), first);
  EXPECT_EQ(table_find(name.c_str(), t), first);
  EXPECT_EQ(table_find(std::string(67, 'r').c_str(), t), first);
  EXPECT_EQ(table_find(std::string(66, 'r').c_str(), t), nullptr);
  EXPECT_EQ(t->count, 1);
}

TEST(SlotKeys, CompareAgainstSlotAddress) {
  radius_slot s{};
  const uint8_t at[4] = {203, 0, 113, 10};
  s.address = ip_from_v4(at);
  const ip_address lower = ip_from_v4(std::array<uint8_t, 4>{203, 0, 113, 9}.data()),
                   same = ip_from_v4(std::array<uint8_t, 4>{203, 0, 113, 10}.data()),
                   higher = ip_from_v4(std::array<uint8_t, 4>{203, 0, 114, 0}.data());
  EXPECT_EQ(compare_slot_key(&lower, &s), -1);
  EXPECT_EQ(compare_slot_key(&same, &s), 0);
  EXPECT_EQ(compare_slot_key(&higher, &s), 1);
  EXPECT_EQ(compare_slot_key(&lower, nullptr), 0);
}

struct RadiusPool : ::testing::Test {
  idx_table *t = nullptr;
  void SetUp() override {
    reset_radius_slots();
    t = table_init(RADIUS_TABLE_SIZE, compare_slot_key, take_radius_slot, release_radius_slot);
    ASSERT_NE(t, nullptr);
  }
  void TearDown() override {
    table_destroy(t);
    reset_radius_slots();
  }
  static void key(int i, ip_address *out) {
    const uint8_t v4[4] = {198, 51, static_cast<uint8_t>(100 + i / 200),
                           static_cast<uint8_t>(i % 200)};
    *out = ip_from_v4(v4);
  }
};

TEST_F(RadiusPool, HundredPendingLoginsThenNoSlot) {
  ip_address k;
  for (int i = 0; i < RADIUS_SLOTS; i++) {
    key(i, &k);
    auto *slot = static_cast<radius_slot *>(table_insert(&k, t));
    ASSERT_NE(slot, nullptr) << i;
    EXPECT_EQ(slot->in_use, 1);
    EXPECT_EQ(slot->address, k);
  }
  key(RADIUS_SLOTS, &k);
  EXPECT_EQ(table_insert(&k, t), nullptr);
  // The pool itself refuses too, with the table out of the way.
  EXPECT_EQ(take_radius_slot(&k), nullptr);
}

TEST_F(RadiusPool, ReleasedLowestSlotIsTakenFirst) {
  ip_address k;
  for (int i = 0; i < 10; i++) {
    key(i, &k);
    ASSERT_EQ(table_insert(&k, t), &radius_slots[i]);
  }
  key(7, &k);
  ASSERT_EQ(table_delete(&k, t), 1);
  key(4, &k);
  ASSERT_EQ(table_delete(&k, t), 1);
  EXPECT_EQ(radius_slots[4].in_use, 0);
  EXPECT_EQ(radius_slots[7].in_use, 0);
  key(50, &k);
  EXPECT_EQ(table_insert(&k, t), &radius_slots[4]);
  key(51, &k);
  EXPECT_EQ(table_insert(&k, t), &radius_slots[7]);
  key(52, &k);
  EXPECT_EQ(table_insert(&k, t), &radius_slots[10]);
}

TEST_F(RadiusPool, ResetFreesEverySlot) {
  ip_address k;
  for (int i = 0; i < RADIUS_SLOTS; i++) {
    key(i, &k);
    take_radius_slot(&k);
  }
  reset_radius_slots();
  for (const auto &s : radius_slots) EXPECT_EQ(s.in_use, 0);
  EXPECT_EQ(take_radius_slot(&k), &radius_slots[0]);
}

TEST(Formatting, IpMacAndPort) {
  struct IpCase {
    uint8_t a[4];
    const char *text;
  };
  const IpCase ips[] = {{{10, 0, 5, 1}, "10.0.5.1"},
                        {{0, 0, 0, 0}, "0.0.0.0"},
                        {{255, 255, 255, 255}, "255.255.255.255"},
                        {{203, 0, 113, 200}, "203.0.113.200"}};
  for (const auto &c : ips) {
    char text[IP_TEXT_SIZE];
    format_ip(text, c.a);
    EXPECT_STREQ(text, c.text);
  }

  struct MacCase {
    uint8_t m[6];
    const char *text;
  };
  const MacCase macs[] = {{{0x00, 0x1a, 0x2B, 0xff, 0x0A, 0x09}, "001a2bff0a09"},
                          {{0, 0, 0, 0, 0, 0}, "000000000000"},
                          {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, "ffffffffffff"}};
  for (const auto &c : macs) {
    char text[MAC_TEXT_SIZE];
    format_mac(text, c.m);
    EXPECT_STREQ(text, c.text);
  }

  const uint8_t http[2] = {0x00, 0x50}, alt[2] = {0x1f, 0x90}, top[2] = {0xff, 0xff},
                low[2] = {0x00, 0x01};
  EXPECT_EQ(net_port(http), 80);
  EXPECT_EQ(net_port(alt), 8080);
  EXPECT_EQ(net_port(top), 65535);
  EXPECT_EQ(net_port(low), 1);
}

}  // namespace
