// Sites rows, and the row reader that sites and proxies share.
#include <cstdio>
#include <cstring>
#include <string_view>

#include "base/logs.h"
#include "device/channel.h"
#include "store/store.h"
#include "tracking/entity_db.h"
#include "tracking/entity_rows.h"
#include "tracking/entries.h"
#include "tracking/host_names.h"
#include "tracking/masks.h"
#include "tracking/policy.h"
#include "tracking/row_levels.h"

const server_table SITE_TABLE = {
    "select SiteId, Hits, Blocked, SiteName,UsageLevel,MonitorLevel from Sites where "
    "SiteAddress = ?",
    "Select Failed @get_siteid_db",
    "SiteId",
    "SiteName",
    ENTRY_SITE,
    "SITE BLOCK\n",
    "SITE NOMON %d\n",
    "INSERT INTO Sites (SiteAddress,SiteName,UsageLevel,MonitorLevel,FirstDate,DateInt,"
    "FirstTime,TimeInt,Proxy) values (?,?,?,1,?,?,?,?,0) ON CONFLICT DO NOTHING",
    "Insert Failed @lookup_site_db",
};

std::string_view new_site_host_name;

void entity_row_name(const ip_address &address, const char *address_text, char *out,
                     size_t capacity, std::string_view fallback) {
  if (reverse_lookup(address, out, capacity) && out[0] != '\0') return;
  if (fallback.empty()) {
    std::snprintf(out, capacity, "%s", address_text);
    return;
  }
  std::snprintf(out, capacity, "%.*s", static_cast<int>(fallback.size()), fallback.data());
  clean_host_name(out, capacity);
}

void set_new_entry_name(track_entry *entry, const char *name) {
  std::snprintf(entry->name, sizeof entry->name, "%.*s", static_cast<int>(NEW_ENTRY_NAME_CHARS),
                name);
}

int get_server_row(track_entry *entry, const server_table &table, bool *ran) {
  char address[IP_ADDRESS_TEXT_SIZE];
  format_ip_address(address, entry->address);
  *ran = false;
  if (!db_open_table(table.select_sql, table.select_error, kw_db, {address}))
    return -1;
  *ran = true;

  int result = -1;
  if (!db_eof(kw_db)) {
    int32_t id = -1, hits = 0, blocked = 0, usage = 1, monitor = 1;
    if (!db_getint(kw_db, table.id_column, &id)) id = -1;
    if (!db_getint(kw_db, "Hits", &hits)) hits = 0;
    if (!db_getint(kw_db, "Blocked", &blocked)) blocked = 0;
    db_getchar(kw_db, table.name_column, entry->name, sizeof entry->name);
    if (!db_getint(kw_db, "UsageLevel", &usage)) usage = 1;
    if (!db_getint(kw_db, "MonitorLevel", &monitor)) monitor = 1;
    result = id;
    entry->hits = hits;
    entry->blocked = blocked;
    entry->type = table.entry_type;
    apply_site_levels(entry, usage, monitor);
    if (entry->flags & FLAG_RESTRICTED) vprint("%s", table.block_line);
    if (entry->flags & FLAG_NOMON) vprint(table.nomon_line, entry->flags);
  }
  db_close_table(kw_db);
  entry->id = result;
  return result;
}

int insert_server_row(track_entry *entry, const server_table &table, const char *address_text,
                      int usage, std::string_view fallback_name) {
  char name[HOST_NAME_SIZE];
  entity_row_name(entry->address, address_text, name, sizeof name, fallback_name);
  // Another monitor may have made the row since the read: the insert
  // yields to it (ON CONFLICT DO NOTHING), and the read-back finds it.
  int32_t date = 0, time = 0;
  db_datetime_int(&date, &time);
  db_new_row_turn(kw_db);
  int inserted = db_exec_query(table.insert_sql, table.insert_error, kw_db,
                               {address_text, name, usage, date, date, time, time});
  set_new_entry_name(entry, name);
  if (!inserted) {
    entry->id = -1;
    return -1;
  }
  entry->flags = 0;
  bool ran;
  return get_server_row(entry, table, &ran);
}

int get_siteid_db(track_entry *entry) {
  bool ran;
  return get_server_row(entry, SITE_TABLE, &ran);
}

int lookup_site_db(track_entry *entry) {
  bool ran;
  int result = get_server_row(entry, SITE_TABLE, &ran);
  if (result != -1 || !ran) return result;

  char address[IP_ADDRESS_TEXT_SIZE];
  format_ip_address(address, entry->address);
  int usage = 1;
  if (DEFAULT_SGROUP == 6) {
    // The blocked default group: the driver holds the site before any of
    // its traffic can pass.
    usage = 2;
    device_write_address(DEV_SITE_BLOCK, address, 2);
  }

  // Without a reverse name the site is named by the host name its first
  // access carried, when it carried one.
  result = insert_server_row(entry, SITE_TABLE, address, usage, new_site_host_name);
  if (result > 0) {
    updategroupxref_db(&sirpt_masks, entry->address, result);
    updategroupctl_db(DEFAULT_SGROUP, 2, result);
  }
  entry->id = result;
  return result;
}
