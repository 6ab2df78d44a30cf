// The Users row asked by the console's capability query.
#include "base/logs.h"
#include "store/store.h"

// The presented text is a password: it is bound, and never printed or
// logged.
int read_user_capability(const char *text) {
  int result = -2;
  vprint("READ_USER_CAP\n");
  if (!text) return result;
  if (!db_open_table("SELECT * FROM Users WHERE Password = ?", "Failed@read_user_capability", kw_db,
                     {text}))
    return result;
  vprint("READ_USER_CAP QUERY OK\n");
  try {
    int32_t code = 0;
    if (!db_eof(kw_db) && db_getint(kw_db, "CapabilityCode", &code)) result = code;
  } catch (const db_read_error &) {
    logit(err_log, "Error : Get Field failed @read_user_capability");
  }
  db_close_table(kw_db);
  return result;
}
