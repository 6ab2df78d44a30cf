// The capture adapter's own network among the local-network masks.
#include "store/store.h"

void write_mask_db(const char *mask) {
  // Without a usable adapter address there is no local network to add.
  if (!mask || !*mask) return;
  if (!db_open_table("SELECT Mask, Type FROM IPLicMask WHERE Mask = ?", "Select failed @write_mask_db",
                     kw_db, {mask}))
    return;
  int known = !db_eof(kw_db);
  db_close_table(kw_db);
  if (known) return;
  db_exec_query("INSERT INTO IPLicMask (Mask) VALUES (?)", "Insert Failed @write_mask_db\n", kw_db,
                {mask});
}
