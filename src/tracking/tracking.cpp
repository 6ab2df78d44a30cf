// Building and tearing down the tracking state. The order of the loads is
// the order the driver must hear of them: blocked sites, then restricted
// workstations, before DEV_READY.
#include "tracking/tracking.h"

#include <initializer_list>

#include "tracking/entity_db.h"
#include "tracking/masks.h"
#include "tracking/special_rows.h"
#include "tracking/table.h"

int minute_count = 0;

namespace {

access_sink_fn access_sink = nullptr;

void destroy(idx_table *&table) {
  if (table) table_destroy(table);
  table = nullptr;
}

void clear_masks() {
  clear_mask_list(&local_masks);
  clear_mask_list(&wkcnt_masks);
  clear_mask_list(&wkrpt_masks);
  clear_mask_list(&sirpt_masks);
}

}  // namespace

int tracking_start(const tracking_options &options) {
  tracking_stop();
  minute_count = 0;
  client_cache = table_init(options.client_cache_size, compare_address_key, create_address_entry,
                            free_entry);
  site_cache =
      table_init(options.site_cache_size, compare_address_key, create_address_entry, free_entry);
  proxy_cache =
      table_init(options.proxy_cache_size, compare_address_key, create_address_entry, free_entry);
  user_cache =
      table_init(options.user_cache_size, compare_name_key, create_user_entry, free_entry);
  reset_radius_slots();
  radius_table =
      table_init(RADIUS_TABLE_SIZE, compare_slot_key, take_radius_slot, release_radius_slot);
  if (!client_cache || !site_cache || !proxy_cache || !user_cache || !radius_table) {
    tracking_stop();
    return 0;
  }
  read_special_sites(site_cache);
  read_special_clients(client_cache);
  read_Licmasks_db();
  read_groups_db();
  return 1;
}

void tracking_stop() {
  destroy(client_cache);
  destroy(site_cache);
  destroy(proxy_cache);
  destroy(user_cache);
  destroy(radius_table);
  reset_radius_slots();
  clear_masks();
  forget_known_pages();
  forget_known_hosts();
}

void tracking_on_access(access_sink_fn sink) { access_sink = sink; }

void tracking_report_access(const access_request *request) {
  if (access_sink) access_sink(request);
}

void tracking_minute_tick() { ++minute_count; }

void tracking_forget_rows() {
  forget_known_pages();
  forget_known_hosts();
  for (idx_table *cache : {client_cache, site_cache, proxy_cache}) {
    if (!cache) continue;
    for (int i = 0; i < cache->count; ++i)
      if (auto *entry = static_cast<track_entry *>(cache->slots[i])) entry->id = 0;
  }
}
