// Address masks and the four mask lists.
//
// A mask is compared with the zero-padded text of an address
// ("%03d.%03d.%03d.%03d"), position by position; an upper-case X in the
// mask stands for any character. Lists keep their masks in the order they
// were added and lookups stop at the first match.
#include "tracking/masks.h"

#include <cstdio>
#include <cstring>

#include "base/logs.h"
#include "store/store.h"
#include "tracking/prefixes.h"

mask_list local_masks;
mask_list wkcnt_masks;
mask_list wkrpt_masks;
mask_list sirpt_masks;

namespace {

constexpr int MASK_TEXT_LENGTH = 15;
constexpr int MASK_LIMIT = 500;  // add_mask refuses once count is above this

mask_list *list_of(int selector) {
  switch (selector) {
    case MASKS_LOCAL: return &local_masks;
    case MASKS_WKCNT: return &wkcnt_masks;
    case MASKS_WKRPT: return &wkrpt_masks;
    case MASKS_SIRPT: return &sirpt_masks;
    default: return nullptr;
  }
}

}  // namespace

int add_mask(const char *mask, int group_id, int control, int selector) {
  mask_list *list = list_of(selector);
  if (!list || !mask) return 0;
  if (list->count > MASK_LIMIT) return 0;
  mask_entry &e = list->entries[list->count];
  std::memset(e.mask, 0, sizeof e.mask);
  std::strncpy(e.mask, mask, MASK_TEXT_LENGTH);
  e.group_id = group_id;
  e.control = control;
  e.group_type = selector;
  if (selector == MASKS_WKCNT) vprint("WKCNT - ");
  if (selector == MASKS_WKRPT) vprint("WKRPT - ");
  if (selector == MASKS_SIRPT) vprint("SIRPT - ");
  vprint("MASK  :%s\n", e.mask);
  vprint("GID   :%d\n", e.group_id);
  vprint("GTYPE :%d\n", e.group_type);
  list->count++;
  return 1;
}

void clear_mask_list(mask_list *list) {
  if (list) list->count = 0;
}

int mask_matches(const char *mask, const char *address_text) {
  // Sixteen positions: fifteen characters and the terminators. The walk
  // stops where the address text ends, so a short text is never overread.
  for (int i = 0; i <= MASK_TEXT_LENGTH; i++) {
    char m = mask[i];
    char a = address_text[i];
    if (a == 0) return m == 0 ? 1 : 0;
    if (m != 'X' && m != a) return 0;
  }
  return 1;
}

int get_mask_control(const mask_list *list, const ip_address &address) {
  if (list && ip_is_v4(address)) {
    char text[MASK_TEXT_LENGTH + 1];
    format_mask_address(text, ip_v4(address));
    for (int i = 0; i < list->count; i++)
      if (mask_matches(list->entries[i].mask, text)) return list->entries[i].control;
  }
  return DEFAULT_WGROUP;
}

int match_mask_list(const mask_list *list, const ip_address &address) {
  if (!list || !ip_is_v4(address)) return -1;
  char text[MASK_TEXT_LENGTH + 1];
  format_mask_address(text, ip_v4(address));
  for (int i = 0; i < list->count; i++)
    if (mask_matches(list->entries[i].mask, text)) return 1;
  return -1;
}

int is_local_address(const ip_address &address) {
  if (!ip_is_v4(address)) return is_local_ipv6(address) ? 1 : -1;
  return match_mask_list(&local_masks, address);
}
