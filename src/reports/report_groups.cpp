#include "reports/report_groups.h"

#include <algorithm>

namespace {

// Keys below this go to the dense table (4 bytes each, 16 MB at most);
// a store this old has pages numbered higher, and those go to the hash.
constexpr int64_t DENSE_KEYS = int64_t{1} << 22;

int32_t *slot_of(group_table *t, int64_t key1, int64_t key2) {
  if (key2 == 0 && key1 >= 0 && key1 < DENSE_KEYS) {
    const size_t k = static_cast<size_t>(key1);
    if (k >= t->dense.size())
      t->dense.resize(std::min<size_t>(std::max(k + 1, t->dense.size() * 2), DENSE_KEYS), 0);
    return &t->dense[k];
  }
  return &t->sparse[group_key{key1, key2}];
}

}  // namespace

void group_add_counted(group_table *t, int64_t key1, int64_t key2, int64_t accesses,
                       int64_t blocked, int64_t first, int64_t last) {
  int32_t *slot = slot_of(t, key1, key2);
  if (*slot == 0) {
    group_counts g;
    g.key1 = key1;
    g.key2 = key2;
    g.first = first;
    g.last = last;
    t->groups.push_back(g);
    *slot = static_cast<int32_t>(t->groups.size());
  }
  group_counts &g = t->groups[static_cast<size_t>(*slot - 1)];
  g.accesses += accesses;
  g.blocked += blocked;
  if (first < g.first) g.first = first;
  if (last > g.last) g.last = last;
}

void group_add(group_table *t, int64_t key1, int64_t key2, bool blocked, int64_t stamp) {
  group_add_counted(t, key1, key2, 1, blocked ? 1 : 0, stamp, stamp);
}
