// Keyed tables and singly linked lists.
//
// A table keeps three views of its records:
//   slots  - the caller-visible array of record pointers; a record stays in
//            its slot for life, so walkers may hold an index across a delete;
//   order  - the slot numbers of the records, sorted by key, searched by
//            bisection with the caller's compare (insert and delete shift it
//            with memmove);
//   free   - a min-heap of the free slot numbers, stored right after order
//            in the same allocation (size - used entries), so a new record
//            always takes the lowest free slot without a scan.
// `count` is one past the highest slot in use; it drops when the top slots
// empty, which lets a walk that deletes its current record end early.
#include "tracking/table.h"

#include <cstdlib>
#include <cstring>

namespace {

int *free_heap(idx_table *t) { return t->order + t->size; }
int free_count(const idx_table *t) { return t->size - t->used; }

void heap_push(idx_table *t, int slot) {
  int *h = free_heap(t);
  int i = free_count(t);  // called while used still counts the slot
  h[i] = slot;
  while (i > 0) {
    int parent = (i - 1) / 2;
    if (h[parent] <= h[i]) break;
    int tmp = h[parent];
    h[parent] = h[i];
    h[i] = tmp;
    i = parent;
  }
}

// Removes and returns the lowest free slot; the caller has checked that
// the table is not full.
int heap_pop(idx_table *t) {
  int *h = free_heap(t);
  int n = free_count(t);
  int top = h[0];
  h[0] = h[n - 1];
  n--;
  int i = 0;
  for (;;) {
    int l = 2 * i + 1, r = l + 1, m = i;
    if (l < n && h[l] < h[m]) m = l;
    if (r < n && h[r] < h[m]) m = r;
    if (m == i) break;
    int tmp = h[m];
    h[m] = h[i];
    h[i] = tmp;
    i = m;
  }
  return top;
}

void update_hint(idx_table *t) { t->free_hint = free_count(t) > 0 ? free_heap(t)[0] : -1; }

// Position in order of the record with this key, or where it would go.
int search(const void *key, const idx_table *t, bool *found) {
  int lo = 0, hi = t->used;
  while (lo < hi) {
    int mid = lo + (hi - lo) / 2;
    int c = t->compare(key, t->slots[t->order[mid]]);
    if (c == 0) {
      *found = true;
      return mid;
    }
    if (c < 0)
      hi = mid;
    else
      lo = mid + 1;
  }
  *found = false;
  return lo;
}

// Takes the record at order position pos out of all three views and hands
// it to the free callback.
int remove_at(int pos, idx_table *t) {
  int slot = t->order[pos];
  void *record = t->slots[slot];
  std::memmove(t->order + pos, t->order + pos + 1,
               static_cast<size_t>(t->used - pos - 1) * sizeof(int));
  t->slots[slot] = nullptr;
  heap_push(t, slot);  // before used drops: the heap's length is size - used
  t->used--;
  while (t->count > 0 && t->slots[t->count - 1] == nullptr) t->count--;
  update_hint(t);
  if (t->free_record) t->free_record(record);
  return 1;
}

}  // namespace

idx_table *table_init(int size, table_compare_fn compare, table_create_fn create,
                      table_free_fn free_record) {
  if (size <= 0 || !compare || !create) return nullptr;
  auto *t = static_cast<idx_table *>(std::calloc(1, sizeof(idx_table)));
  if (!t) return nullptr;
  t->slots = static_cast<void **>(std::calloc(static_cast<size_t>(size), sizeof(void *)));
  t->order = static_cast<int *>(std::malloc(2 * static_cast<size_t>(size) * sizeof(int)));
  if (!t->slots || !t->order) {
    std::free(t->slots);
    std::free(t->order);
    std::free(t);
    return nullptr;
  }
  t->size = size;
  t->used = 0;
  t->count = 0;
  // Ascending slot numbers already form a valid min-heap.
  int *h = free_heap(t);
  for (int i = 0; i < size; i++) h[i] = i;
  t->compare = compare;
  t->create = create;
  t->free_record = free_record;
  update_hint(t);
  return t;
}

void *table_insert(const void *key, idx_table *table) {
  if (!table) return nullptr;
  bool found;
  int pos = search(key, table, &found);
  if (found) return table->slots[table->order[pos]];
  if (table->used >= table->size) return nullptr;
  void *record = table->create(key);
  if (!record) return nullptr;
  int slot = heap_pop(table);
  table->slots[slot] = record;
  std::memmove(table->order + pos + 1, table->order + pos,
               static_cast<size_t>(table->used - pos) * sizeof(int));
  table->order[pos] = slot;
  table->used++;
  if (slot >= table->count) table->count = slot + 1;
  update_hint(table);
  return record;
}

void *table_find(const void *key, idx_table *table) {
  if (!table) return nullptr;
  bool found;
  int pos = search(key, table, &found);
  return found ? table->slots[table->order[pos]] : nullptr;
}

int table_delete(const void *key, idx_table *table) {
  if (!table) return 0;
  bool found;
  int pos = search(key, table, &found);
  if (!found) return 0;
  return remove_at(pos, table);
}

// The mode argument is accepted for the callers' sake; every caller passes
// 3 and there is only one way to remove a record.
int idx_rdelete(int index, idx_table *table, int /*mode*/) {
  if (!table || index < 0 || index >= table->count || !table->slots[index]) return 0;
  // A record's key cannot be recovered from the record in general, so its
  // place in order is found by value. That scan is no worse than the
  // memmove that follows it.
  for (int pos = 0; pos < table->used; pos++)
    if (table->order[pos] == index) return remove_at(pos, table);
  return 0;
}

void table_destroy(idx_table *table) {
  if (!table) return;
  for (int i = 0; i < table->count; i++) {
    void *record = table->slots[i];
    table->slots[i] = nullptr;
    if (record && table->free_record) table->free_record(record);
  }
  std::free(table->slots);
  std::free(table->order);
  std::free(table);
}

ls_list *ls_create() { return static_cast<ls_list *>(std::calloc(1, sizeof(ls_list))); }

int ls_insfirst(void *item, ls_list *list) {
  if (!list) return 0;
  auto *node = static_cast<ls_node *>(std::malloc(sizeof(ls_node)));
  if (!node) return 0;
  node->item = item;
  node->next = list->first;
  list->first = node;
  return 1;
}

void *ls_del(ls_node *node, ls_list *list) {
  if (!node || !list) return nullptr;
  ls_node **link = &list->first;
  while (*link && *link != node) link = &(*link)->next;
  if (!*link) return nullptr;  // not a node of this list
  *link = node->next;
  void *item = node->item;
  std::free(node);
  return item;
}

void ls_destroy(ls_list *list) {
  if (!list) return;
  // Items are the caller's; only nodes left behind are released here.
  ls_node *node = list->first;
  while (node) {
    ls_node *next = node->next;
    std::free(node);
    node = next;
  }
  std::free(list);
}
