// Placeholder: replaced by the real implementation.
#include "store/policy.h"
void updategroupxref_db(const mask_list *, const uint8_t *, int) {}
void updategroupctl_db(int, int, int) {}
void set_site_block_db(const char *, int) {}
