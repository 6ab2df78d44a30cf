// Keyed table speed at the size of the largest cache (10000 sites), with
// the real address callbacks: lookups that hit, lookups that miss, and a
// delete followed by an insert in a full table (what cache ageing and the
// next new site do).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "tracking/entries.h"
#include "tracking/table.h"

namespace {

constexpr int TABLE_SIZE = SITE_CACHE_SIZE;

// An IPv4 address as the tables key it: its mapped form.
struct key {
  uint8_t b[16];
};

// Distinct random addresses; the first TABLE_SIZE go into the table, the
// rest are misses.
std::vector<key> make_keys(size_t n) {
  std::mt19937 rng(7);
  std::vector<uint32_t> raw;
  raw.reserve(n * 2);
  while (raw.size() < n * 2) raw.push_back(rng());
  std::sort(raw.begin(), raw.end());
  raw.erase(std::unique(raw.begin(), raw.end()), raw.end());
  std::shuffle(raw.begin(), raw.end(), rng);
  raw.resize(n);
  std::vector<key> keys(n);
  for (size_t i = 0; i < n; i++) {
    const ip_address mapped = ip_from_v4(reinterpret_cast<const uint8_t *>(&raw[i]));
    std::memcpy(keys[i].b, mapped.bytes, sizeof keys[i].b);
  }
  return keys;
}

struct full_table {
  std::vector<key> keys = make_keys(2 * TABLE_SIZE);
  idx_table *t = table_init(TABLE_SIZE, compare_address_key, create_address_entry, free_entry);
  full_table() {
    for (int i = 0; i < TABLE_SIZE; i++) table_insert(keys[static_cast<size_t>(i)].b, t);
  }
  ~full_table() { table_destroy(t); }
};

void BM_LookupHit(benchmark::State &state) {
  full_table ft;
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(table_find(ft.keys[i].b, ft.t));
    if (++i == TABLE_SIZE) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_LookupMiss(benchmark::State &state) {
  full_table ft;
  size_t i = TABLE_SIZE;
  for (auto _ : state) {
    benchmark::DoNotOptimize(table_find(ft.keys[i].b, ft.t));
    if (++i == ft.keys.size()) i = TABLE_SIZE;
  }
  state.SetItemsProcessed(state.iterations());
}

// The full table stays full: each step removes one record and inserts a
// key that is not present, so the set of keys drifts through all of them.
void BM_DeleteInsertFull(benchmark::State &state) {
  full_table ft;
  size_t out = 0, in = TABLE_SIZE;
  for (auto _ : state) {
    table_delete(ft.keys[out].b, ft.t);
    benchmark::DoNotOptimize(table_insert(ft.keys[in].b, ft.t));
    out = (out + 1) % ft.keys.size();
    in = (in + 1) % ft.keys.size();
  }
  state.SetItemsProcessed(state.iterations());
}

// The same through the slot index, as the ageing walk removes records.
void BM_RdeleteInsertFull(benchmark::State &state) {
  full_table ft;
  std::mt19937 rng(3);
  std::vector<key> spare;  // keys currently out of the table
  for (size_t i = TABLE_SIZE; i < ft.keys.size(); i++) spare.push_back(ft.keys[i]);
  size_t next = 0;
  for (auto _ : state) {
    int slot = static_cast<int>(rng() % TABLE_SIZE);
    auto *e = static_cast<track_entry *>(ft.t->slots[slot]);
    key gone;
    std::memcpy(gone.b, &e->address, sizeof e->address);
    idx_rdelete(slot, ft.t, 3);
    benchmark::DoNotOptimize(table_insert(spare[next].b, ft.t));
    spare[next] = gone;
    next = (next + 1) % spare.size();
  }
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_LookupHit);
BENCHMARK(BM_LookupMiss);
BENCHMARK(BM_DeleteInsertFull);
BENCHMARK(BM_RdeleteInsertFull);
BENCHMARK_MAIN();
