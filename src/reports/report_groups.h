// Counting a report's access rows by group as they come, without sorting
// them: a dense table for the small row keys (sites, workstations, users,
// pages are numbered from 1 by the store), a hash table for the rest.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <unordered_map>
#include <vector>

struct group_counts {
  int64_t key1 = 0, key2 = 0;
  int64_t accesses = 0, blocked = 0;  // every access counted; of them, the blocked
  int64_t first = 0, last = 0;  // date * 1000000 + time
};

struct group_key {
  int64_t key1, key2;
  bool operator==(const group_key &) const = default;
};
struct group_key_hash {
  size_t operator()(const group_key &k) const {
    return std::hash<int64_t>()(k.key1) * 1000003u ^ std::hash<int64_t>()(k.key2);
  }
};

struct group_table {
  std::vector<group_counts> groups;
  std::vector<int32_t> dense;  // key1 -> 1 + index in groups, for key2 0 and small key1
  std::unordered_map<group_key, int32_t, group_key_hash> sparse;
};

// Adds one access of the group (key1, key2).
void group_add(group_table *table, int64_t key1, int64_t key2, bool blocked, int64_t stamp);
// Adds accesses counted already (a row of ReportCounts): so many, of them
// so many blocked, the first and last between those stamps.
void group_add_counted(group_table *table, int64_t key1, int64_t key2, int64_t accesses,
                       int64_t blocked, int64_t first, int64_t last);
