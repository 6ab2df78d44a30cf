// Opening and closing the store: the engine with its error log and the
// one database handle.
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <string>

#include "base/logs.h"
#include "store/registry_settings.h"
#include "store/report_counts.h"
#include "store/store.h"

DBENG kw_engine = nullptr;
DBHANDLE kw_db = nullptr;

namespace {
constexpr size_t DB_PATH_SIZE = 200;
char db_path[DB_PATH_SIZE];
std::string store_uri;  // the registry's "Store"; empty: the file
std::string sensor;     // the registry's "Sensor"; empty until asked: the host name

// Tables every Vantrel store has: a database without them has not been
// made with init-db, and every statement would fail one by one.
int has_schema(DBHANDLE db) {
  std::string missing;
  return db_has_tables(db, {"Sites", "Workstations", "XRef", "Pages", "Users", "Parameter",
                            "KeyWords", "GroupMask", "IPLicMask", "RULES", "ToDo"},
                       &missing) == 1;
}
}  // namespace

void store_set_uri(const char *uri) { store_uri = uri ? uri : ""; }

const char *store_uri_setting() { return store_uri.c_str(); }

void store_set_sensor(const char *name) { sensor = name ? name : ""; }

const char *store_sensor() {
  if (sensor.empty()) {
    char host[HOST_NAME_MAX + 1] = "";
    if (gethostname(host, sizeof host) == 0) host[HOST_NAME_MAX] = '\0';
    else host[0] = '\0';
    sensor = host;
  }
  return sensor.c_str();
}

int store_by_sensor() { return kw_db && db_is_postgres(kw_db) ? 1 : 0; }

int open_database_uri(const char *uri) {
  const std::string shown = db_store_name(uri ? uri : "");
  if (kw_db) db_close_db(&kw_db);
  if (!uri || !db_is_uri(uri)) {
    logit(err_log, "Cannot open database %s: the registry value Store is no postgresql:// URI",
          shown.c_str());
    return 0;
  }
  // db_init_db has said why it could not connect.
  if (!db_init_db(kw_engine, uri, &kw_db)) {
    kw_db = nullptr;
    return 0;
  }
  if (!has_schema(kw_db)) {
    logit(err_log, "Cannot open database %s: it has no Vantrel tables (vantrel-admin init-db makes them)",
          shown.c_str());
    db_close_db(&kw_db);
    return 0;
  }
  vprint("Opened Database [%s]\n", shown.c_str());
  return 1;
}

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

namespace {
// The advisory lock's key: any number the store's other users do not take;
// these are "VNTRLMNT" in ASCII.
constexpr long long MAINTENANCE_LOCK_KEY = 0x564E54524C4D4E54LL;
}  // namespace

int store_maintenance_lock() {
  if (!db_is_postgres(kw_db)) return 1;
  int32_t got = 0;
  if (db_open_table("SELECT pg_try_advisory_lock(?) AS got", "Lock failed @store_maintenance_lock",
                    kw_db, {MAINTENANCE_LOCK_KEY}) &&
      !db_eof(kw_db))
    db_getint(kw_db, "got", &got);
  db_close_table(kw_db);
  return got == 1 ? 1 : 0;
}

void store_maintenance_unlock() {
  if (!db_is_postgres(kw_db)) return;
  db_open_table("SELECT pg_advisory_unlock(?) AS released", "Unlock failed @store_maintenance_unlock",
                kw_db, {MAINTENANCE_LOCK_KEY});
  db_close_table(kw_db);
}

int close_database() {
  if (kw_db) db_close_db(&kw_db);
  kw_db = nullptr;
  db_close_eng(&kw_engine);
  return 1;
}

int store_start(const char *dir) {
  // Where the registry's settings disagreed, said once the log is open.
  log_setting_conflicts();
  reset_parameters();
  if (!init_db_engine()) return STORE_NO_ENGINE;
  if (!store_uri.empty()) {
    if (!open_database_uri(store_uri.c_str())) return STORE_NO_DATABASE;
  } else if (!open_database(dir, "KWData.mdb")) {
    return STORE_NO_DATABASE;
  }
  // A store made by an older init-db gets the indexes and tables added
  // since; the daily cleanup that follows start-up fills the counts.
  store_add_missing(kw_db, err_log);
  return STORE_STARTED;
}

void store_stop() { close_database(); }
