// Policy edits of sites, workstations and keywords, in the store, the
// driver and the caches; and the group rows of newly stored entries.
#pragma once
#include <cstdint>

struct mask_list;

void updategroupxref_db(const mask_list *list, const uint8_t address[4], int row_id);
void updategroupctl_db(int group_id, int group_type, int row_id);
void set_site_block_db(const char *address, int automatic);
