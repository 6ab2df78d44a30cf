// Address masks and the mask lists.
#include "tracking/masks.h"

#include <gtest/gtest.h>

#include <string>

#include "service/kwmon.h"
#include "store/store.h"

namespace {

struct Masks : ::testing::Test {
  void SetUp() override { clear_all(); }
  void TearDown() override {
    clear_all();
    verbose = 0;
    DEFAULT_WGROUP = 1;
  }
  static void clear_all() {
    for (mask_list *l : {&local_masks, &wkcnt_masks, &wkrpt_masks, &sirpt_masks}) clear_mask_list(l);
  }
  static bool matches(const char *mask, uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    const uint8_t addr[4] = {a, b, c, d};
    char text[16];
    format_mask_address(text, addr);
    return mask_matches(mask, text) == 1;
  }
};

TEST_F(Masks, AddressTextIsZeroPadded) {
  char text[16];
  const uint8_t a[4] = {10, 0, 5, 1}, b[4] = {255, 255, 255, 255}, c[4] = {0, 0, 0, 0};
  format_mask_address(text, a);
  EXPECT_STREQ(text, "010.000.005.001");
  format_mask_address(text, b);
  EXPECT_STREQ(text, "255.255.255.255");
  format_mask_address(text, c);
  EXPECT_STREQ(text, "000.000.000.000");
}

TEST_F(Masks, MatchingRules) {
  // The zero-padded mask covers the whole last octet.
  for (int d = 0; d <= 255; d++) EXPECT_TRUE(matches("192.168.001.XXX", 192, 168, 1, d)) << d;
  EXPECT_FALSE(matches("192.168.001.XXX", 192, 168, 2, 1));
  EXPECT_FALSE(matches("192.168.001.XXX", 192, 168, 10, 1));

  struct Case {
    const char *mask;
    uint8_t a[4];
    bool expected;
  };
  const Case cases[] = {
      {"192.168.1.X", {192, 168, 1, 0}, false},  // without padding nothing matches
      {"192.168.1.X", {192, 168, 1, 1}, false},
      {"XXX.XXX.XXX.XXX", {0, 0, 0, 0}, true},
      {"XXX.XXX.XXX.XXX", {255, 255, 255, 255}, true},
      {"XXX.XXX.XXX.XXX", {203, 0, 113, 7}, true},
      {"xxx.xxx.xxx.xxx", {203, 0, 113, 7}, false},  // lower-case x is a plain letter
      {"203.000.113.xxx", {203, 0, 113, 7}, false},
      {"203.000.113.00X", {203, 0, 113, 7}, true},
      {"203.000.113.00X", {203, 0, 113, 17}, false},
      {"203.000.11X.XXX", {203, 0, 119, 250}, true},
      {"203.000.113.007", {203, 0, 113, 7}, true},
      {"", {203, 0, 113, 7}, false},
  };
  for (const auto &c : cases)
    EXPECT_EQ(matches(c.mask, c.a[0], c.a[1], c.a[2], c.a[3]), c.expected) << c.mask;
}

TEST_F(Masks, AddMaskStoresFifteenCharactersAndTheSelector) {
  ASSERT_EQ(add_mask("198.051.100.XXXjunk", 12, 3, MASKS_WKRPT), 1);
  ASSERT_EQ(wkrpt_masks.count, 1);
  const mask_entry &e = wkrpt_masks.entries[0];
  EXPECT_STREQ(e.mask, "198.051.100.XXX");
  EXPECT_EQ(e.group_id, 12);
  EXPECT_EQ(e.control, 3);
  EXPECT_EQ(e.group_type, MASKS_WKRPT);
  EXPECT_EQ(local_masks.count, 0);
  EXPECT_EQ(wkcnt_masks.count, 0);
  EXPECT_EQ(sirpt_masks.count, 0);
}

TEST_F(Masks, SelectorsWithoutAList) {
  for (int selector : {2, -1, 5, 100}) {
    EXPECT_EQ(add_mask("XXX.XXX.XXX.XXX", 1, 1, selector), 0) << selector;
  }
  for (const mask_list *l : {&local_masks, &wkcnt_masks, &wkrpt_masks, &sirpt_masks})
    EXPECT_EQ(l->count, 0);
}

TEST_F(Masks, ListHoldsAtMost501) {
  for (int i = 0; i < 501; i++) ASSERT_EQ(add_mask("203.000.113.XXX", i, i, MASKS_SIRPT), 1) << i;
  EXPECT_EQ(sirpt_masks.count, 501);
  EXPECT_EQ(add_mask("XXX.XXX.XXX.XXX", 999, 999, MASKS_SIRPT), 0);
  EXPECT_EQ(sirpt_masks.count, 501);
  EXPECT_STREQ(sirpt_masks.entries[500].mask, "203.000.113.XXX");
  EXPECT_EQ(sirpt_masks.entries[500].group_id, 500);
  clear_mask_list(&sirpt_masks);
  EXPECT_EQ(add_mask("XXX.XXX.XXX.XXX", 1, 1, MASKS_SIRPT), 1);
}

TEST_F(Masks, ControlOfFirstMatchOrTheDefault) {
  const uint8_t inside[4] = {198, 51, 100, 20}, outside[4] = {203, 0, 113, 20};
  DEFAULT_WGROUP = 1;
  EXPECT_EQ(get_mask_control(&wkcnt_masks, ip_from_v4(inside)), 1);  // empty list
  DEFAULT_WGROUP = 9;
  EXPECT_EQ(get_mask_control(&wkcnt_masks, ip_from_v4(inside)), 9);

  add_mask("198.051.100.0XX", 1, 4, MASKS_WKCNT);
  add_mask("198.051.100.XXX", 2, 6, MASKS_WKCNT);
  EXPECT_EQ(get_mask_control(&wkcnt_masks, ip_from_v4(inside)), 4);  // both match: the first added wins
  const uint8_t second_only[4] = {198, 51, 100, 200};
  EXPECT_EQ(get_mask_control(&wkcnt_masks, ip_from_v4(second_only)), 6);
  EXPECT_EQ(get_mask_control(&wkcnt_masks, ip_from_v4(outside)), 9);

  EXPECT_EQ(match_mask_list(&wkcnt_masks, ip_from_v4(inside)), 1);
  EXPECT_EQ(match_mask_list(&wkcnt_masks, ip_from_v4(outside)), -1);
  EXPECT_EQ(match_mask_list(&wkrpt_masks, ip_from_v4(inside)), -1);
}

TEST_F(Masks, LocalAddresses) {
  const uint8_t a[4] = {198, 51, 100, 20}, b[4] = {203, 0, 113, 5}, c[4] = {10, 0, 0, 1};
  // No local mask: every address is external.
  EXPECT_EQ(is_local_address(ip_from_v4(a)), -1);
  EXPECT_EQ(is_local_address(ip_from_v4(c)), -1);
  add_mask("198.051.100.XXX", 0, 0, MASKS_LOCAL);
  add_mask("203.000.113.005", 0, 0, MASKS_LOCAL);
  EXPECT_EQ(is_local_address(ip_from_v4(a)), 1);
  EXPECT_EQ(is_local_address(ip_from_v4(b)), 1);
  EXPECT_EQ(is_local_address(ip_from_v4(c)), -1);
  clear_mask_list(&local_masks);
  EXPECT_EQ(is_local_address(ip_from_v4(a)), -1);
}

TEST_F(Masks, DebugLinesNameTheList) {
  verbose = 1;
  struct Case {
    int selector;
    const char *expected;
  };
  const Case cases[] = {
      {MASKS_WKCNT, "WKCNT - MASK  :198.051.100.XXX\nGID   :7\nGTYPE :1\n"},
      {MASKS_WKRPT, "WKRPT - MASK  :198.051.100.XXX\nGID   :7\nGTYPE :3\n"},
      {MASKS_SIRPT, "SIRPT - MASK  :198.051.100.XXX\nGID   :7\nGTYPE :4\n"},
      {MASKS_LOCAL, "MASK  :198.051.100.XXX\nGID   :7\nGTYPE :0\n"},
  };
  for (const auto &c : cases) {
    testing::internal::CaptureStdout();
    add_mask("198.051.100.XXX", 7, 2, c.selector);
    std::fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.expected);
  }
  verbose = 0;
  testing::internal::CaptureStdout();
  add_mask("198.051.100.XXX", 7, 2, MASKS_WKCNT);
  std::fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

}  // namespace
