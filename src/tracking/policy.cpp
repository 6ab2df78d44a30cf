// Group rows of a newly stored workstation or site, and the blocking of a
// site in the store and the driver.
#include "tracking/policy.h"

#include "base/address_text.h"
#include "base/logs.h"
#include "device/channel.h"
#include "store/store.h"
#include "tracking/entity_db.h"
#include "tracking/entries.h"
#include "tracking/masks.h"
#include "tracking/table.h"

// Every matching mask gives a report-group row, not only the first.
void updategroupxref_db(const mask_list *list, const ip_address &address, int row_id) {
  if (!list || !ip_is_v4(address)) return;
  char text[16];
  format_mask_address(text, ip_v4(address));
  int count = list->count < MASK_LIST_ROOM ? list->count : MASK_LIST_ROOM;
  for (int i = 0; i < count; i++) {
    const mask_entry &m = list->entries[i];
    if (!mask_matches(m.mask, text)) continue;
    vprint("Updategroupxref_db Group :%d [%s]\n", m.group_id, text);
    db_exec_query("INSERT INTO GroupXRef (GroupId,AddressId,GroupType) values (?,?,?)",
                  "Insert Failed @updatagroupxref_db", kw_db, {m.group_id, row_id, m.group_type});
  }
}

void updategroupctl_db(int group_id, int group_type, int row_id) {
  vprint("updategroupctl_db  Group : %d [%d]\n", group_id, row_id);
  db_exec_query("INSERT INTO GroupXRef (GroupId,AddressId,GroupType) values (?,?,?)",
                "Insert Failed @updategroupctl_db", kw_db, {group_id, row_id, group_type});
}

namespace {

// Moves the site's control group row (GroupType 2) to group while the
// select of its SiteId is open. 0 when the select could not run: then the
// driver is not told.
int set_site_group(const char *address, int group, const char *select_error,
                   const char *update_error, const char *where) {
  if (!db_open_table("SELECT SiteId FROM Sites WHERE SiteAddress = ?", select_error, kw_db,
                     {address}))
    return 0;
  try {
    int32_t site_id = 0;
    if (!db_eof(kw_db) && db_getint(kw_db, "SiteId", &site_id)) {
      // SET names the column alone: SQLite and PostgreSQL take no table there.
      db_exec_query("UPDATE GroupXRef SET GroupID = ? WHERE AddressId = ? AND GroupType = 2",
                    update_error, kw_db, {group, site_id});
    }
  } catch (const db_read_error &) {
    logit(err_log, "Error : Get Field failed @%s", where);
  }
  db_close_table(kw_db);
  return 1;
}

// The cached entry of an address text (dotted or IPv6); none is made.
track_entry *cached_site_entry(const char *address) {
  ip_address key;
  if (!parse_ip_address(address, &key)) return nullptr;
  return static_cast<track_entry *>(table_find(&key, site_cache));
}

// The entry of an address text, found or made; null for another text or
// a full cache.
track_entry *entry_made_for(const char *address, idx_table *cache) {
  ip_address key;
  if (!parse_ip_address(address, &key)) return nullptr;
  return static_cast<track_entry *>(table_insert(&key, cache));
}

}  // namespace

void set_site_open_db(const char *address) {
  if (!address) return;
  vprint("OPEN SITE: %s\n", address);
  db_exec_query("UPDATE Sites SET UsageLevel = 1, BlockedDate = 0 WHERE SiteAddress = ?",
                "UsageLevel update failed @set_site_open1_db", kw_db, {address});
  if (!set_site_group(address, 5, "Select Failed @set_site_open2_db\n",
                      "GroupXRef update failed @set_site_open3_db", "set_site_open_db"))
    return;
  device_write_address(DEV_SITE_OPEN, address, 0);
}

// automatic 1: blocked by keyword (UsageLevel 3, which the nightly trim may
// open again); 0: by the operator (UsageLevel 2). The cache entry is left to
// the caller.
void set_site_block_db(const char *address, int automatic) {
  if (!address) return;
  vprint("BLOCK SITE:[%s]\n", address);
  int32_t today = 0, now = 0;
  db_datetime_int(&today, &now);
  db_exec_query("UPDATE Sites SET UsageLevel = ?, BlockedDate = ? WHERE SiteAddress = ?",
                "UsageLevel update failed @set_site_block1_db", kw_db,
                {automatic == 1 ? 3 : 2, today, address});
  if (!set_site_group(address, 6, "Select Failed @set_site_block2_db\n",
                      "GroupXRef update failed @set_site_block3_db", "set_site_block_db"))
    return;
  device_write_address(DEV_SITE_BLOCK, address, 2);
}

void set_site_nomon_db(const char *address) {
  if (!address) return;
  db_exec_query(
      "UPDATE Sites SET MonitorLevel = 0, UsageLevel = 1, BlockedDate = 0 WHERE SiteAddress = ?",
      "UsageLevel update failed @set_site_open1_db", kw_db, {address});
  if (!set_site_group(address, 7, "Select Failed @set_site_open2_db\n",
                      "GroupXRef update failed @set_site_open3_db", "set_site_nomon_db"))
    return;
  device_write_address(DEV_SITE_OPEN, address, 0);
  if (track_entry *entry = cached_site_entry(address)) entry->flags |= FLAG_NOMON;
}

// The driver and the control group are left alone: a blocked site stays
// blocked until it is opened or flushed.
void set_site_noauto_db(const char *address) {
  if (!address) return;
  db_exec_query("UPDATE Sites SET UsageLevel = 0, BlockedDate = 0 WHERE SiteAddress = ?",
                "UsageLevel update failed @set_site_open1_db", kw_db, {address});
  if (track_entry *entry = cached_site_entry(address)) entry->flags |= FLAG_OPEN;
}

// Only the cached entry: the row keeps UsageLevel 0, so the exemption
// returns whenever the row is read again.
void set_site_auto(const char *address) {
  if (!address) return;
  if (track_entry *entry = cached_site_entry(address)) entry->flags &= ~FLAG_OPEN;
}

// The BLOCKLIST in memory changes only when the settings are loaded again.
void add_dicword_db(const char *group, const char *word) {
  if (!group || !word) return;
  db_exec_query("INSERT INTO KeyWords (KeyWordGroup, KeyWord) VALUES (?, ?)",
                "Keyword add failed @add_dicword_db", kw_db, {group, word});
}

void del_dicword_db(const char *group, const char *word) {
  if (!group || !word) return;
  db_exec_query("DELETE FROM KeyWords WHERE KeyWordGroup = ? AND KeyWord = ?",
                "Keyword delete failed @del_dicword_db", kw_db, {group, word});
}

void flush_site(const char *address) {
  vprint("FLUSH_SITE\n");
  if (!address) return;
  track_entry *entry = entry_made_for(address, site_cache);
  if (!entry) return;
  get_siteid_db(entry);
  if (entry->level != 0) {
    vprint("RESTRICT!!!\n");
    device_write_address(DEV_SITE_BLOCK, address, static_cast<uint32_t>(entry->level));
  } else {
    vprint("UNRESTRICTED\n");
    device_write_address(DEV_SITE_OPEN, address, 0);
  }
}

void flush_client(const char *address) {
  vprint("FLUSH_CLIENT\n");
  if (!address) return;
  track_entry *entry = entry_made_for(address, client_cache);
  if (!entry) return;
  get_clientid_db(entry);
  if (entry->level != 0) {
    vprint("RESTRICT    :  type %d\n", entry->level);
    device_write_address(DEV_CLIENT_RESTRICT, address, static_cast<uint32_t>(entry->level));
  } else {
    vprint("UNRESTRICTED: type %d\n", entry->level);
    device_write_address(DEV_CLIENT_OPEN, address, 0);
  }
}
