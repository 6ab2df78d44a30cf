// Address masks: 15-character dotted texts, three zero-padded digits per
// octet, in which an upper-case X matches any digit.
#pragma once
#include <cstdint>

#include "base/address_text.h"
#include "base/ip_address.h"

constexpr int MASK_LIST_ROOM = 501;

struct mask_entry {
  char mask[16];
  int32_t group_id;
  int32_t control;
  int32_t group_type;
};

struct mask_list {
  int32_t count;
  mask_entry entries[MASK_LIST_ROOM];
};

// List selectors.
enum : int { MASKS_LOCAL = 0, MASKS_WKCNT = 1, MASKS_WKRPT = 3, MASKS_SIRPT = 4 };

extern mask_list local_masks;
extern mask_list wkcnt_masks;
extern mask_list wkrpt_masks;
extern mask_list sirpt_masks;

int add_mask(const char *mask, int group_id, int control, int selector);
void clear_mask_list(mask_list *list);
// address_text is the "%03d.%03d.%03d.%03d" form of an address.
int mask_matches(const char *mask, const char *address_text);
// The masks are IPv4 texts: an IPv6 address matches none of them (its
// control is DEFAULT_WGROUP's).
int get_mask_control(const mask_list *list, const ip_address &address);
int match_mask_list(const mask_list *list, const ip_address &address);
// 1 local, -1 not: IPv4 by the local masks, IPv6 by the local prefixes.
int is_local_address(const ip_address &address);

// The lists as the store holds them (IPLicMask, GroupMask).
int read_Licmasks_db();
int read_groups_db();
