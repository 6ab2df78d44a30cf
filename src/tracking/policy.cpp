// Group rows of a newly stored workstation or site, and the blocking of a
// site in the store and the driver.
#include "tracking/policy.h"

#include "base/logs.h"
#include "device/channel.h"
#include "store/store.h"
#include "tracking/masks.h"

// Every matching mask gives a report-group row, not only the first.
void updategroupxref_db(const mask_list *list, const uint8_t address[4], int row_id) {
  if (!list || !address) return;
  char text[16];
  format_mask_address(text, address);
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
  if (!db_open_table("SELECT SiteId FROM Sites WHERE SiteAddress = ?",
                     "Select Failed @set_site_block2_db\n", kw_db, {address}))
    return;
  try {
    int32_t site_id = 0;
    if (!db_eof(kw_db) && db_getint(kw_db, "SiteId", &site_id)) {
      // SET names the column alone: SQLite and PostgreSQL take no table there.
      db_exec_query("UPDATE GroupXRef SET GroupID = 6 WHERE AddressId = ? AND GroupType = 2",
                    "GroupXRef update failed @set_site_block3_db", kw_db, {site_id});
    }
  } catch (const db_read_error &) {
    logit(err_log, "Error : Get Field failed @set_site_block_db");
  }
  db_close_table(kw_db);
  device_write_address(DEV_SITE_BLOCK, address, 2);
}
