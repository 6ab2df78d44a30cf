// The mask lists filled from the store: the local-network masks of
// IPLicMask (the capture adapter's own network among them) and the group
// masks of GroupMask.
#include "base/logs.h"
#include "store/store.h"
#include "tracking/masks.h"

namespace {
constexpr size_t LICMASK_SIZE = 52;    // IPLicMask.Mask keeps 51 characters
constexpr size_t GROUPMASK_SIZE = 16;  // GroupMask.GroupMask keeps 15
}  // namespace

int read_Licmasks_db() {
  if (!db_open_table("select Mask, Type from IPLicMask", "Select failed @read_Licmasks_db", kw_db))
    return 0;
  int result = 1;
  try {
    for (; !db_eof(kw_db); db_nextrec(kw_db)) {
      char mask[LICMASK_SIZE] = "";
      if (!db_getchar(kw_db, "Mask", mask, sizeof mask)) continue;  // null: no mask
      add_mask(mask, 0, 0, MASKS_LOCAL);  // a full list refuses the rest silently
    }
  } catch (const db_read_error &) {
    logit(err_log, "Error : Get Field failed @read_Licmasks_db");
    result = 0;
  }
  db_close_table(kw_db);
  return result;
}

// The row's GroupType picks the list; types that name no list are ignored
// by add_mask.
int read_groups_db() {
  if (!db_open_table("select GroupMask,GroupId,GroupType,Control from GroupMask",
                     "Select failed @read_groups_db", kw_db))
    return 0;
  try {
    for (; !db_eof(kw_db); db_nextrec(kw_db)) {
      int32_t type = -1, control = 0, group_id = 0;
      char mask[GROUPMASK_SIZE] = "";
      if (!db_getint(kw_db, "GroupType", &type)) continue;  // null: names no list
      if (!db_getint(kw_db, "Control", &control)) control = 0;
      if (!db_getint(kw_db, "GroupId", &group_id)) group_id = 0;
      if (!db_getchar(kw_db, "GroupMask", mask, sizeof mask)) continue;
      add_mask(mask, group_id, control, type);
    }
  } catch (const db_read_error &) {
    logit(err_log, "Error : Get Field failed @read_groups_db");
  }
  db_close_table(kw_db);
  return 1;
}
