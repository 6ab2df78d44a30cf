// Opening and closing the store: the engine with its error log, the one
// database handle, and the mask lists that are refilled from it.
#include <cstdio>

#include "service/kwmon.h"
#include "store/store.h"
#include "tracking/masks.h"

DBENG kw_engine = nullptr;
DBHANDLE kw_db = nullptr;

namespace {
constexpr size_t DB_PATH_SIZE = 200;
char db_path[DB_PATH_SIZE];
}  // namespace

// The mask lists are refilled from the store right after it opens; start
// them empty so nothing of a previous open survives.
int init_db_engine() {
  clear_mask_list(&local_masks);
  clear_mask_list(&wkcnt_masks);
  clear_mask_list(&wkrpt_masks);
  clear_mask_list(&sirpt_masks);
  return db_init_englog(&kw_engine, err_log);
}

int open_database(const char *dir, const char *file) {
  if (!dir) dir = "";
  if (!file) file = "";
  int n = std::snprintf(db_path, sizeof db_path, "%s%s", dir, file);
  // A cut path would name some other file: refuse it rather than open that.
  bool fits = n >= 0 && static_cast<size_t>(n) < sizeof db_path;
  if (kw_db) db_close_db(&kw_db);  // opened again: the old handle goes first
  if (fits && db_init_db(kw_engine, db_path, &kw_db)) {
    vprint("Opened Database [%s]\n", db_path);
    return 1;
  }
  kw_db = nullptr;
  logit(err_log, "Error : Unable to find or open [%s]", db_path);
  vprint("Error : Unable to find or open [%s]\n", db_path);
  return 0;
}

int close_database() {
  if (kw_db) db_close_db(&kw_db);
  kw_db = nullptr;
  db_close_eng(&kw_engine);
  return 1;
}
