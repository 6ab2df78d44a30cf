// Opening and closing the store: the engine with its error log and the
// one database handle.
#include <cstdio>

#include "base/logs.h"
#include "store/store.h"

DBENG kw_engine = nullptr;
DBHANDLE kw_db = nullptr;

namespace {
constexpr size_t DB_PATH_SIZE = 200;
char db_path[DB_PATH_SIZE];
}  // namespace

int init_db_engine() { return db_init_englog(&kw_engine, err_log); }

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

int store_start(const char *dir) {
  reset_parameters();
  if (!init_db_engine()) return STORE_NO_ENGINE;
  if (!open_database(dir, "KWData.mdb")) return STORE_NO_DATABASE;
  return STORE_STARTED;
}

void store_stop() { close_database(); }
