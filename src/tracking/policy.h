// Policy edits of sites, workstations and keywords, in the store, the
// driver and the caches; and the group rows of newly stored entries.
#pragma once
#include <cstdint>

#include "base/ip_address.h"

struct mask_list;

// Report groups are IPv4 masks: an IPv6 row gets no report-group row.
void updategroupxref_db(const mask_list *list, const ip_address &address, int row_id);
void updategroupctl_db(int group_id, int group_type, int row_id);
// Every address is a text, as the console sends it (dotted IPv4 or an
// IPv6 text); it reaches the store as a bound value and the driver as it
// stands (an IPv6 text in the IPv6 address record).
void set_site_open_db(const char *address);
void set_site_block_db(const char *address, int automatic);
void set_site_nomon_db(const char *address);
void set_site_noauto_db(const char *address);
void set_site_auto(const char *address);
void add_dicword_db(const char *group, const char *word);
void del_dicword_db(const char *group, const char *word);
// The cached entry of the address (made when missing) read again from its
// row, and the driver told its state.
void flush_site(const char *address);
void flush_client(const char *address);
