// Placeholder: replaced by the real implementation.
#include "tracking/entries.h"
radius_slot radius_slots[RADIUS_SLOTS];
idx_table *client_cache, *site_cache, *proxy_cache, *user_cache, *radius_table;
int compare_address_key(const void *, const void *) { return 0; }
int compare_name_key(const void *, const void *) { return 0; }
int compare_slot_key(const void *, const void *) { return 0; }
void *create_address_entry(const void *) { return nullptr; }
void *create_user_entry(const void *) { return nullptr; }
int free_entry(void *) { return 1; }
void *take_radius_slot(const void *) { return nullptr; }
int release_radius_slot(void *) { return 1; }
void reset_radius_slots() {}
void format_ip(char *t, const uint8_t *) { t[0] = 0; }
void format_mac(char *t, const uint8_t *) { t[0] = 0; }
uint16_t net_port(const uint8_t *) { return 0; }
