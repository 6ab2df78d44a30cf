// Placeholder: replaced by the real implementation.
#include "tracking/masks.h"
mask_list local_masks, wkcnt_masks, wkrpt_masks, sirpt_masks;
int add_mask(const char *, int, int, int) { return 0; }
void clear_mask_list(mask_list *l) { l->count = 0; }
int mask_matches(const char *, const char *) { return 0; }
void format_mask_address(char *t, const uint8_t *) { t[0] = 0; }
int get_mask_control(const mask_list *, const uint8_t *) { return 1; }
int match_mask_list(const mask_list *, const uint8_t *) { return -1; }
int is_local_address(const uint8_t *) { return -1; }
