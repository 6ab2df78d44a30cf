// Keyed tables and lists, exercised with the real address callbacks.
#include "tracking/table.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <vector>

#include "tracking/entries.h"

namespace {

// Four octets, kept as the tables key them: the mapped form.
struct addr {
  ip_address a;
  addr(uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3) {
    const uint8_t v4[4] = {b0, b1, b2, b3};
    a = ip_from_v4(v4);
  }
  const ip_address *data() const { return &a; }
  uint8_t operator[](int i) const { return ip_v4(a)[i]; }
};

// Counts releases so that leaks and double frees show.
int freed = 0;
int counting_free(void *entry) {
  freed++;
  return free_entry(entry);
}

// Refuses the key 203.0.113.99, as create does when memory runs out.
void *picky_create(const void *key) {
  static const uint8_t refused[4] = {203, 0, 113, 99};
  if (*static_cast<const ip_address *>(key) == ip_from_v4(refused)) return nullptr;
  return create_address_entry(key);
}

struct TableTest : ::testing::Test {
  idx_table *t = nullptr;
  void make(int size, table_create_fn create = create_address_entry) {
    freed = 0;
    t = table_init(size, compare_address_key, create, counting_free);
    ASSERT_NE(t, nullptr);
  }
  void TearDown() override {
    if (t) table_destroy(t);
  }
  track_entry *insert(addr a) { return static_cast<track_entry *>(table_insert(a.data(), t)); }
  track_entry *find(addr a) { return static_cast<track_entry *>(table_find(a.data(), t)); }
  int slot_of(const void *record) const {
    for (int i = 0; i < t->size; i++)
      if (t->slots[i] == record) return i;
    return -1;
  }
};

TEST(AddressKeyOrder, RawUnsignedBytesFirstDifferenceDecides) {
  struct Case {
    addr key, entry;
    int expected;
  };
  const Case cases[] = {
      {{10, 0, 0, 9}, {10, 0, 0, 10}, -1},   // as bytes, not as text
      {{10, 0, 0, 10}, {10, 0, 0, 9}, 1},
      {{9, 255, 255, 255}, {10, 0, 0, 0}, -1},
      {{200, 0, 0, 0}, {100, 0, 0, 0}, 1},   // unsigned: 200 is no negative char
      {{198, 51, 100, 7}, {198, 51, 100, 7}, 0},
      {{203, 0, 113, 1}, {203, 0, 114, 0}, -1},
  };
  for (const auto &c : cases) {
    track_entry e{};
    e.address = c.entry.a;
    EXPECT_EQ(compare_address_key(c.key.data(), &e), c.expected)
        << int(c.key[0]) << "." << int(c.key[3]) << " vs " << int(c.entry[0]) << "." << int(c.entry[3]);
  }
  const addr any = {1, 2, 3, 4};
  EXPECT_EQ(compare_address_key(any.data(), nullptr), 0);
}

TEST_F(TableTest, InsertFindsExistingAndFindNeverCreates) {
  make(10);
  EXPECT_EQ(find({198, 51, 100, 9}), nullptr);
  EXPECT_EQ(t->count, 0);
  track_entry *a = insert({198, 51, 100, 9});
  ASSERT_NE(a, nullptr);
  a->hits = 7;
  track_entry *again = insert({198, 51, 100, 9});
  EXPECT_EQ(again, a);
  EXPECT_EQ(again->hits, 7);  // returned unchanged, not re-created
  track_entry *b = insert({198, 51, 100, 10});
  ASSERT_NE(b, nullptr);
  EXPECT_NE(b, a);
  EXPECT_EQ(find({198, 51, 100, 9}), a);
  EXPECT_EQ(find({198, 51, 100, 10}), b);
  EXPECT_EQ(find({198, 51, 100, 11}), nullptr);
  EXPECT_EQ(t->count, 2);
  EXPECT_EQ(freed, 0);
}

TEST_F(TableTest, FullTableRefusesNewKeysButStillFinds) {
  make(3);
  track_entry *a = insert({203, 0, 113, 3});
  track_entry *b = insert({203, 0, 113, 1});
  track_entry *c = insert({203, 0, 113, 2});
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(insert({203, 0, 113, 4}), nullptr);
  EXPECT_EQ(insert({203, 0, 113, 0}), nullptr);
  EXPECT_EQ(find({203, 0, 113, 4}), nullptr);
  EXPECT_EQ(insert({203, 0, 113, 2}), c);  // a present key is still returned
  EXPECT_EQ(find({203, 0, 113, 1}), b);
  EXPECT_EQ(find({203, 0, 113, 3}), a);
  // Room made by a delete is usable again.
  EXPECT_EQ(table_delete(addr{203, 0, 113, 1}.data(), t), 1);
  EXPECT_EQ(freed, 1);
  EXPECT_NE(insert({203, 0, 113, 4}), nullptr);
}

TEST_F(TableTest, CreateReturningNullLeavesTableUnchanged) {
  make(4, picky_create);
  ASSERT_NE(insert({203, 0, 113, 98}), nullptr);
  EXPECT_EQ(insert({203, 0, 113, 99}), nullptr);
  EXPECT_EQ(find({203, 0, 113, 99}), nullptr);
  EXPECT_EQ(t->count, 1);
  // The slot that was not filled is the next one taken.
  track_entry *next = insert({203, 0, 113, 100});
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(slot_of(next), 1);
  EXPECT_EQ(ip_v4(find({203, 0, 113, 98})->address)[3], 98);
}

TEST_F(TableTest, FreedSlotsAreReusedLowestFirstAndCountFollowsTopSlot) {
  make(8);
  std::vector<track_entry *> e;
  for (uint8_t i = 0; i < 5; i++) e.push_back(insert({198, 51, 100, static_cast<uint8_t>(50 - i)}));
  for (int i = 0; i < 5; i++) EXPECT_EQ(slot_of(e[i]), i);
  EXPECT_EQ(t->count, 5);

  // Free slots 3, 1 and 2 (in that order): new records take 1, 2, 3.
  EXPECT_EQ(table_delete(addr{198, 51, 100, 47}.data(), t), 1);
  EXPECT_EQ(idx_rdelete(1, t, 3), 1);
  EXPECT_EQ(table_delete(addr{198, 51, 100, 48}.data(), t), 1);
  EXPECT_EQ(freed, 3);
  EXPECT_EQ(t->slots[1], nullptr);
  EXPECT_EQ(t->count, 5);  // slot 4 still holds a record
  EXPECT_EQ(slot_of(insert({203, 0, 113, 1})), 1);
  EXPECT_EQ(slot_of(insert({203, 0, 113, 2})), 2);
  EXPECT_EQ(slot_of(insert({203, 0, 113, 3})), 3);
  EXPECT_EQ(slot_of(insert({203, 0, 113, 4})), 5);

  // Emptying the top slots lowers count to one past the highest in use.
  EXPECT_EQ(idx_rdelete(5, t, 3), 1);
  EXPECT_EQ(t->count, 5);
  EXPECT_EQ(idx_rdelete(4, t, 3), 1);
  EXPECT_EQ(idx_rdelete(3, t, 3), 1);
  EXPECT_EQ(t->count, 3);
  // Empty or out-of-range slots remove nothing.
  EXPECT_EQ(idx_rdelete(3, t, 3), 0);
  EXPECT_EQ(idx_rdelete(-1, t, 3), 0);
  EXPECT_EQ(idx_rdelete(100, t, 3), 0);
  EXPECT_EQ(table_delete(addr{1, 1, 1, 1}.data(), t), 0);
  EXPECT_EQ(freed, 6);
}

TEST_F(TableTest, WalkThatDeletesVisitsEveryRecordOnce) {
  make(64);
  std::set<int> keys;
  for (int i = 0; i < 40; i++) {
    ASSERT_NE(insert({198, 51, 100, static_cast<uint8_t>(i * 5)}), nullptr);
    keys.insert(i * 5);
  }
  // Leave some holes so the walk meets null slots too.
  for (int i : {3, 17, 39}) {
    ASSERT_EQ(idx_rdelete(i, t, 3), 1);
  }
  int before = freed;
  std::multiset<int> visited;
  int n = 0;
  for (int i = 0; i < t->count; i++) {
    auto *e = static_cast<track_entry *>(t->slots[i]);
    if (!e) continue;
    visited.insert(ip_v4(e->address)[3]);
    // Every other record goes, half through each delete call.
    if (n % 4 == 0) {
      EXPECT_EQ(idx_rdelete(i, t, 3), 1);
    } else if (n % 4 == 2) {
      EXPECT_EQ(table_delete(&e->address, t), 1);
    }
    n++;
  }
  EXPECT_EQ(n, 37);
  EXPECT_EQ(visited.size(), 37u);
  for (int k : visited) EXPECT_EQ(visited.count(k), 1u) << k;
  EXPECT_EQ(freed - before, 19);
  int left = 0;
  for (int i = 0; i < t->count; i++)
    if (t->slots[i]) left++;
  EXPECT_EQ(left, 18);
}

TEST_F(TableTest, DeletingTheTopRecordEndsAWalkWithoutMissingAny) {
  make(8);
  for (uint8_t i = 1; i <= 4; i++) insert({203, 0, 113, i});
  ASSERT_EQ(idx_rdelete(1, t, 3), 1);
  ASSERT_EQ(idx_rdelete(2, t, 3), 1);
  // Slots 0 and 3 are left; deleting slot 3 during the walk ends it.
  std::vector<int> seen;
  for (int i = 0; i < t->count; i++) {
    auto *e = static_cast<track_entry *>(t->slots[i]);
    if (!e) continue;
    seen.push_back(ip_v4(e->address)[3]);
    idx_rdelete(i, t, 3);
  }
  EXPECT_EQ(seen, (std::vector<int>{1, 4}));
  EXPECT_EQ(t->count, 0);
}

TEST_F(TableTest, DestroyFreesRecordsStillHeld) {
  make(16);
  for (uint8_t i = 0; i < 10; i++) insert({198, 51, 100, i});
  idx_rdelete(4, t, 3);
  EXPECT_EQ(freed, 1);
  table_destroy(t);
  t = nullptr;
  EXPECT_EQ(freed, 10);
}

TEST(TableInit, RefusesBadArguments) {
  EXPECT_EQ(table_init(0, compare_address_key, create_address_entry, free_entry), nullptr);
  EXPECT_EQ(table_init(-5, compare_address_key, create_address_entry, free_entry), nullptr);
  EXPECT_EQ(table_init(5, nullptr, create_address_entry, free_entry), nullptr);
  EXPECT_EQ(table_find(addr{1, 2, 3, 4}.data(), nullptr), nullptr);
  EXPECT_EQ(table_insert(addr{1, 2, 3, 4}.data(), nullptr), nullptr);
  table_destroy(nullptr);
}

// Random inserts, finds and deletes against std::map, with the table's
// slot and count invariants checked after every step.
TEST_F(TableTest, RandomisedAgainstMap) {
  const int size = 300;
  make(size);
  std::map<uint32_t, track_entry *> model;
  std::mt19937 rng(12345);
  auto key_of = [](uint32_t k) {
    return addr{203, 0, static_cast<uint8_t>(113 + (k >> 8)), static_cast<uint8_t>(k & 0xFF)};
  };
  int frees_expected = 0;
  for (int step = 0; step < 40000; step++) {
    uint32_t k = rng() % 700;  // more keys than room, so the table fills
    addr a = key_of(k);
    int op = static_cast<int>(rng() % 10);
    if (op < 4) {
      track_entry *e = insert(a);
      auto it = model.find(k);
      if (it != model.end()) {
        ASSERT_EQ(e, it->second);
      } else if (static_cast<int>(model.size()) == size) {
        ASSERT_EQ(e, nullptr);
      } else {
        ASSERT_NE(e, nullptr);
        ASSERT_EQ(e->address, a.a);
        // It took the lowest slot that was free.
        int slot = slot_of(e);
        for (int i = 0; i < slot; i++) ASSERT_NE(t->slots[i], nullptr) << i;
        model[k] = e;
      }
    } else if (op < 7) {
      auto it = model.find(k);
      ASSERT_EQ(find(a), it == model.end() ? nullptr : it->second);
    } else if (op < 9) {
      int r = table_delete(a.data(), t);
      ASSERT_EQ(r, model.erase(k) ? 1 : 0);
      if (r) frees_expected++;
    } else if (t->count > 0) {
      int slot = static_cast<int>(rng() % static_cast<uint32_t>(t->count));
      auto *e = static_cast<track_entry *>(t->slots[slot]);
      uint32_t mk = e ? static_cast<uint32_t>(((ip_v4(e->address)[2] - 113) << 8) | ip_v4(e->address)[3]) : 0;
      ASSERT_EQ(idx_rdelete(slot, t, 3), e ? 1 : 0);
      if (e) {
        model.erase(mk);
        frees_expected++;
      }
    }
    ASSERT_EQ(freed, frees_expected);
    if (step % 97 == 0) {
      int highest = -1, held = 0;
      for (int i = 0; i < size; i++)
        if (t->slots[i]) {
          highest = i;
          held++;
        }
      ASSERT_EQ(t->count, highest + 1);
      ASSERT_EQ(held, static_cast<int>(model.size()));
      for (const auto &[mk, e] : model) ASSERT_EQ(find(key_of(mk)), e);
    }
  }
}

TEST(Lists, InsertFirstDeleteAndDestroy) {
  ls_list *list = ls_create();
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->first, nullptr);
  int a = 1, b = 2, c = 3;
  ASSERT_EQ(ls_insfirst(&a, list), 1);
  ASSERT_EQ(ls_insfirst(&b, list), 1);
  ASSERT_EQ(ls_insfirst(&c, list), 1);
  std::vector<int> walk;
  for (ls_node *n = list->first; n; n = n->next) walk.push_back(*static_cast<int *>(n->item));
  EXPECT_EQ(walk, (std::vector<int>{3, 2, 1}));

  // Unlink the middle node, then the first, as a walker would.
  ls_node *middle = list->first->next;
  EXPECT_EQ(ls_del(middle, list), &b);
  EXPECT_EQ(ls_del(list->first, list), &c);
  ASSERT_NE(list->first, nullptr);
  EXPECT_EQ(list->first->item, &a);
  EXPECT_EQ(list->first->next, nullptr);

  // A node of another list is not unlinked from this one.
  ls_list *other = ls_create();
  ls_insfirst(&b, other);
  EXPECT_EQ(ls_del(other->first, list), nullptr);
  EXPECT_EQ(list->first->item, &a);
  ls_destroy(other);  // not empty: its node goes with it

  EXPECT_EQ(ls_del(list->first, list), &a);
  EXPECT_EQ(list->first, nullptr);
  ls_destroy(list);
}

}  // namespace
