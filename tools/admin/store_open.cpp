// Finding and opening the store beside a running monitor, and the
// statements of the tool's commands, on either store.
#include "store_open.h"

#include <sys/stat.h>
#include <unistd.h>

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "admin.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "store/registry_settings.h"

namespace {

// Where the monitor finds its store: "Store" in either registry key (the
// driver's first, then the monitor's own, as store/registry_settings reads
// it), else "Path" in the driver's key and the store's file in that folder.
const char *const STORE_FILE = "KWData.mdb";
// The environment's store: how a program that starts the tool hands it a
// URI without showing its password in the process list.
const char *const STORE_VARIABLE = "VANTREL_STORE";
// The monitor keeps 79 characters of the folder, 4095 of the URI and 255
// of its sensor name; a longer value is none it could have used.
constexpr size_t INSTALL_DIR_SIZE = 80;
constexpr size_t STORE_URI_SIZE = 4096;
constexpr size_t SENSOR_SIZE = 256;

// What the registry says about the store.
struct registry_store {
  std::string uri;        // "Store"; empty when absent
  std::string uri_key;    // the key "Store" was read from, for messages
  std::string dir;        // "Path"; empty when absent
  std::string sensor;
};

// value read from key (size bytes with the terminator): 1 when it is there.
int read_in_key(const char *key_name, const char *value, char *buf, size_t size) {
  reg_key *key = nullptr;
  int found = 0;
  if (reg_open_key(key_name, &key) == 1) found = reg_query_value(key, value, buf, size) == 1;
  if (key) reg_close_key(key);
  return found;
}

registry_store read_registry() {
  registry_store r;
  char dir[INSTALL_DIR_SIZE];
  if (read_in_key(DRIVER_PARAMETERS_KEY, "Path", dir, sizeof dir)) r.dir = dir;
  // Store and Sensor are found where the monitor finds them: in the
  // driver's key, or else in the monitor's own, whether or not the
  // driver's key is there at all.
  char uri[STORE_URI_SIZE];
  if (read_setting("Store", uri, sizeof uri) == 1) {
    r.uri = uri;
    // The driver's key wins when both hold it: the message names the key
    // the value came from.
    char in_driver[STORE_URI_SIZE];
    r.uri_key = read_in_key(DRIVER_PARAMETERS_KEY, "Store", in_driver, sizeof in_driver)
                    ? DRIVER_PARAMETERS_KEY
                    : MONITOR_PARAMETERS_KEY;
  }
  char sensor[SENSOR_SIZE];
  if (read_setting("Sensor", sensor, sizeof sensor) == 1) r.sensor = sensor;
  return r;
}

int find_store(const admin_call &call, std::string *path) {
  if (!call.store_path.empty()) {
    *path = call.store_path;
    return EXIT_DONE;
  }
  if (const char *env = std::getenv(STORE_VARIABLE); env && *env) {
    *path = env;
    return EXIT_DONE;
  }
  const registry_store r = read_registry();
  const std::string key = std::string("HKEY_LOCAL_MACHINE\\") + DRIVER_PARAMETERS_KEY;
  // The monitor refuses a "Store" that is no URI rather than fall back to
  // its file; so does the tool. The value is not shown: it may hold a
  // password in a form db_store_name does not know.
  if (!r.uri.empty()) {
    if (!db_is_uri(r.uri.c_str()))
      return failure(call, "cannot find the store: the registry " + registry_path() +
                               " has a \"Store\" under HKEY_LOCAL_MACHINE\\" + r.uri_key +
                               " that is no postgresql:// URI (name the store with --store "
                               "PATH|URI)");
    *path = r.uri;
    return EXIT_DONE;
  }
  if (r.dir.empty())
    return failure(call, "cannot find the store: the registry " + registry_path() +
                             " has no \"Path\" under " + key +
                             " (name the store with --store PATH|URI or " + STORE_VARIABLE + ")");
  *path = r.dir + STORE_FILE;
  return EXIT_DONE;
}

}  // namespace

// Why the last statement (or the open) failed; the library's reasons name
// no password.
void keep_store_failure(admin_store &s) {
  s.last = db_last_failure(s.db);
  if (s.last.reason.empty()) s.last.reason = "the database gave no reason";
}

namespace {

// Tables every Vantrel store has; a database without them is some other.
int check_schema(const admin_call &call, admin_store &s) {
  std::string missing;
  const int has = db_has_tables(s.db,
                                {"Sites", "Workstations", "XRef", "Pages", "Users", "Parameter",
                                 "KeyWords", "GroupMask", "IPLicMask", "RULES", "ToDo"},
                                &missing);
  if (has == 1) return EXIT_DONE;
  if (has == 0)
    return failure(call, s.name + " is not a Vantrel store (it has no " + missing + " table)");
  keep_store_failure(s);
  if (s.last.kind == DB_FAIL_NOT_DATABASE)
    return failure(call, s.name + " is not a Vantrel store (it is no SQLite database)");
  return failure(call, store_failure(s, "read"));
}

// One connection with these options; on failure the line says why.
int connect(const admin_call &call, admin_store &s, const std::string &path, bool read_only) {
  db_open_options options;
  options.read_only = read_only;
  options.busy_ms = STORE_BUSY_MS;
  // A command waits for the store's write turn (the monitors' passes take
  // it too) and for row locks no longer than for a locked file.
  options.limit_lock_waits = true;
  if (db_init_db(s.engine, path.c_str(), &s.db, options)) return EXIT_DONE;
  keep_store_failure(s);  // the failed open's reason
  if (s.last.kind == DB_FAIL_NOT_DATABASE && !db_is_uri(path.c_str()))
    return failure(call, s.name + " is not a Vantrel store (it is no SQLite database)");
  if (s.last.kind == DB_FAIL_BUSY) return failure(call, store_failure(s, "open"));
  return failure(call, "cannot open the store " + s.name + ": " + s.last.reason);
}

}  // namespace

admin_store::~admin_store() {
  db_close_db(&db);
  db_close_eng(&engine);
  logit_close(&log);
}

int open_store(const admin_call &call, bool for_writing, admin_store *store) {
  std::string path;
  if (int rc = find_store(call, &path)) return rc;
  store->name = db_store_name(path);
  const bool uri = db_is_uri(path.c_str());
  if (!uri) {
    struct stat st{};
    if (stat(path.c_str(), &st) != 0) {
      if (errno == ENOENT)
        return failure(call, "there is no store at " + path + " (vantrel-admin init-db " + path +
                                 " makes one)");
      return failure(call, "cannot reach the store " + path + ": " + std::strerror(errno));
    }
    if (!S_ISREG(st.st_mode)) return failure(call, path + " is not a Vantrel store (not a file)");
  }
  // The library logs every failed statement; the tool keeps no log and
  // says why in its own line.
  store->log = logit_init("/dev/null", 1);
  if (!db_init_englog(&store->engine, store->log))
    return failure(call, "cannot open the store " + store->name +
                             ": the database engine did not start");
  // A file is first read on a connection that cannot write: a writing
  // connection sets the journal of the file it opens, and a file that is
  // no Vantrel store is left exactly as it was.
  const bool check_first = for_writing && !uri;
  if (int rc = connect(call, *store, path, !for_writing || check_first)) return rc;
  if (int rc = check_schema(call, *store)) return rc;
  if (check_first) {
    db_close_db(&store->db);
    if (int rc = connect(call, *store, path, false)) return rc;
  }
  return EXIT_DONE;
}

bool store_is_postgres(const admin_store &store) { return db_is_postgres(store.db) == 1; }

std::string monitor_sensor() {
  const registry_store r = read_registry();
  if (!r.sensor.empty()) return r.sensor;
  char host[HOST_NAME_MAX + 1] = "";
  if (gethostname(host, sizeof host) != 0) return {};
  host[HOST_NAME_MAX] = '\0';
  return host;
}

std::string store_failure(const admin_store &store, const std::string &what) {
  if (store.last.kind == DB_FAIL_BUSY)
    return "the store " + store.name + " stayed locked for " +
           std::to_string(STORE_BUSY_MS / 1000) +
           " s (another program is writing to it); nothing was changed";
  return "cannot " + what + " the store " + store.name + ": " + store.last.reason;
}

write_transaction::~write_transaction() {
  if (open) db_rollback(store.db);
}

int write_transaction::begin() {
  if (!db_begin(store.db)) {
    keep_store_failure(store);
    return 0;
  }
  open = true;
  return 1;
}

int write_transaction::commit() {
  open = false;
  if (db_commit(store.db)) return 1;
  keep_store_failure(store);
  return 0;
}

long long store_row::integer(int column) const {
  int64_t v = 0;
  db_getint64_at(db_, column, &v);
  return v;
}

double store_row::real(int column) const {
  double v = 0;
  db_getdouble_at(db_, column, &v);
  return v;
}

std::string store_row::text(int column) const {
  std::string v;
  db_gettext_at(db_, column, &v);
  return v;
}

long long store_row::integer(const char *column) const {
  int64_t v = 0;
  db_getint64(db_, column, &v);
  return v;
}

double store_row::real(const char *column) const {
  double v = 0;
  db_getdouble(db_, column, &v);
  return v;
}

std::string store_row::text(const char *column) const {
  std::string v;
  db_gettext(db_, column, &v);
  return v;
}

int sql_run(admin_store &store, const char *sql, db_params values, int *changes) {
  if (!db_exec_query(sql, "vantrel-admin statement failed", store.db, values)) {
    keep_store_failure(store);
    return 0;
  }
  if (changes) *changes = static_cast<int>(db_changes(store.db));
  return 1;
}

int sql_rows(admin_store &store, const char *sql, db_params values,
             const std::function<void(const store_row &)> &take) {
  if (!db_open_table(sql, "vantrel-admin query failed", store.db, values)) {
    keep_store_failure(store);
    db_close_table(store.db);
    return 0;
  }
  const store_row row(store.db);
  try {
    for (bool more = !db_eof(store.db); more; more = db_nextrec(store.db) == 1) take(row);
  } catch (const db_read_error &e) {
    // A column the query does not have: the statement and its reader
    // disagree.
    store.last = db_failure{DB_FAIL_OTHER, e.what()};
    db_close_table(store.db);
    return 0;
  }
  // A result set that broke while it was walked is closed by the library
  // (it then has no columns); one walked to its end is still open.
  const bool broke = db_column_count(store.db) == 0;
  if (broke) keep_store_failure(store);
  db_close_table(store.db);
  return broke ? 0 : 1;
}

int sql_int(admin_store &store, const char *sql, db_params values, long long fallback,
            long long *out) {
  *out = fallback;
  bool first = true;
  return sql_rows(store, sql, values, [&](const store_row &row) {
    if (first) *out = row.integer(0);
    first = false;
  });
}

void today_and_now(int *date, int *time) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  *date = (local.tm_year + 1900) * 10000 + (local.tm_mon + 1) * 100 + local.tm_mday;
  *time = local.tm_hour * 10000 + local.tm_min * 100 + local.tm_sec;
}
