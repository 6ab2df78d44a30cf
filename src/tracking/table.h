// Keyed tables of caller-made records, and singly linked lists.
//
// A table stores record pointers in `slots`; a record never moves. Walks go
// from index 0 while the index is below `count` (re-read at every step),
// skip null slots, and may remove the current record.
#pragma once

using table_compare_fn = int (*)(const void *key, const void *record);
using table_create_fn = void *(*)(const void *key);
using table_free_fn = int (*)(void *record);

struct idx_table {
  void **slots;  // size entries; empty slots are null
  int count;     // number of slots to visit
  // The rest is the table's own.
  int size;
  int used;
  int *order;  // slot numbers of the records, sorted by key
  int free_hint;
  table_compare_fn compare;
  table_create_fn create;
  table_free_fn free_record;
};

idx_table *table_init(int size, table_compare_fn compare, table_create_fn create,
                      table_free_fn free_record);
void *table_insert(const void *key, idx_table *table);
void *table_find(const void *key, idx_table *table);
int table_delete(const void *key, idx_table *table);
int idx_rdelete(int index, idx_table *table, int mode);
// Frees the records still held, then the table.
void table_destroy(idx_table *table);

struct ls_node {
  ls_node *next;
  void *item;
};
struct ls_list {
  ls_node *first;
};

ls_list *ls_create();
int ls_insfirst(void *item, ls_list *list);
void *ls_del(ls_node *node, ls_list *list);
void ls_destroy(ls_list *list);
