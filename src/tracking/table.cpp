// Placeholder: replaced by the real implementation.
#include "tracking/table.h"
idx_table *table_init(int, table_compare_fn, table_create_fn, table_free_fn) { return nullptr; }
void *table_insert(const void *, idx_table *) { return nullptr; }
void *table_find(const void *, idx_table *) { return nullptr; }
int table_delete(const void *, idx_table *) { return 0; }
int idx_rdelete(int, idx_table *, int) { return 0; }
void table_destroy(idx_table *) {}
ls_list *ls_create() { return nullptr; }
int ls_insfirst(void *, ls_list *) { return 0; }
void *ls_del(ls_node *, ls_list *) { return nullptr; }
void ls_destroy(ls_list *) {}
