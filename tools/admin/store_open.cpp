// Opening the store beside a running monitor, and the statements of the
// tool's commands.
#include "store_open.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "admin.h"
#include "platform/paths.h"
#include "platform/registry.h"

namespace {

// Where the monitor finds its folder (the same key and value it reads at
// start), and the store's file in it.
const char *const KAPTR_PARAMETERS_KEY = "SYSTEM\\CurrentControlSet\\Services\\KAPTR\\Parameters";
const char *const STORE_FILE = "KWData.mdb";
// The monitor keeps 79 characters of the folder; a longer value is no
// folder it could have used.
constexpr size_t INSTALL_DIR_SIZE = 80;

// Tables every Vantrel store has; a file without them is some other
// database.
const char *const REQUIRED_TABLES[] = {"Sites", "Workstations", "XRef", "Pages", "Users",
                                       "Parameter", "KeyWords", "GroupMask", "IPLicMask",
                                       "RULES", "ToDo"};

int registry_store_path(const admin_call &call, std::string *path) {
  reg_key *key = nullptr;
  char dir[INSTALL_DIR_SIZE];
  const bool found = reg_open_key(KAPTR_PARAMETERS_KEY, &key) == 1;
  const bool read = found && reg_query_value(key, "Path", dir, sizeof dir) == 1;
  if (key) reg_close_key(key);
  if (!read)
    return failure(call, "cannot find the store: the registry " + registry_path() +
                             " has no \"Path\" under HKEY_LOCAL_MACHINE\\" +
                             KAPTR_PARAMETERS_KEY + " (name the store with --store PATH)");
  *path = std::string(dir) + STORE_FILE;
  return EXIT_DONE;
}

bool busy_code(int code) {
  const int primary = code & 0xff;
  return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

void keep_error(admin_store &s) {
  s.last_code = sqlite3_extended_errcode(s.db);
  s.last_error = sqlite3_errmsg(s.db);
}

int bind_values(admin_store &s, sqlite3_stmt *st, db_params values) {
  int i = 1;
  for (const db_value &v : values) {
    int rc;
    if (v.kind == db_value::TEXT)
      rc = sqlite3_bind_text64(st, i++, v.text.data() ? v.text.data() : "", v.text.size(),
                               SQLITE_TRANSIENT, SQLITE_UTF8);
    else if (v.kind == db_value::REAL)
      rc = sqlite3_bind_double(st, i++, v.real);
    else
      rc = sqlite3_bind_int64(st, i++, v.number);
    if (rc != SQLITE_OK) {
      keep_error(s);
      return 0;
    }
  }
  return 1;
}

struct statement {
  sqlite3_stmt *st = nullptr;
  ~statement() { sqlite3_finalize(st); }
};

int prepare(admin_store &s, const char *sql, db_params values, statement *out) {
  if (sqlite3_prepare_v2(s.db, sql, -1, &out->st, nullptr) != SQLITE_OK) {
    keep_error(s);
    return 0;
  }
  return bind_values(s, out->st, values);
}

}  // namespace

admin_store::~admin_store() {
  if (db) sqlite3_close(db);
}

int open_store(const admin_call &call, bool for_writing, admin_store *store) {
  std::string path = call.store_path;
  if (path.empty()) {
    if (int rc = registry_store_path(call, &path)) return rc;
  }
  // The tool's commands read and write SQLite stores; a PostgreSQL URI is
  // named without its password, never taken for a file name.
  if (db_is_uri(path.c_str()))
    return failure(call, "the store " + db_store_name(path) +
                             " is a PostgreSQL database; only init-db takes one so far");
  store->path = path;
  struct stat st{};
  if (stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT)
      return failure(call, "there is no store at " + path + " (vantrel-admin init-db " + path +
                               " makes one)");
    return failure(call, "cannot reach the store " + path + ": " + std::strerror(errno));
  }
  if (!S_ISREG(st.st_mode)) return failure(call, path + " is not a Vantrel store (not a file)");
  // Read-write even for reports: SQLite opens a write-protected file for
  // reading, and a WAL store needs its shared-memory file either way. The
  // file is never created here.
  if (sqlite3_open_v2(path.c_str(), &store->db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    const std::string why = store->db ? sqlite3_errmsg(store->db) : "out of memory";
    return failure(call, "cannot open the store " + path + ": " + why);
  }
  sqlite3_busy_timeout(store->db, STORE_BUSY_MS);
  sqlite3_extended_result_codes(store->db, 1);

  for (const char *table : REQUIRED_TABLES) {
    long long found = 0;
    if (!sql_int(*store,
                 "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = ? COLLATE "
                 "NOCASE",
                 {table}, 0, &found)) {
      if ((store->last_code & 0xff) == SQLITE_NOTADB)
        return failure(call, path + " is not a Vantrel store (it is no SQLite database)");
      return failure(call, store_failure(*store, "read"));
    }
    if (!found) return failure(call, path + " is not a Vantrel store (it has no " + table + " table)");
  }
  if (for_writing) {
    // The monitor's stores are WAL stores, so that the monitor reads on
    // while the tool writes; a store made and never opened by the monitor
    // becomes one here.
    if (!sql_run(*store, "PRAGMA journal_mode=WAL", {}) ||
        !sql_run(*store, "PRAGMA synchronous=NORMAL", {}))
      return failure(call, store_failure(*store, "open"));
  }
  return EXIT_DONE;
}

std::string store_failure(const admin_store &store, const std::string &what) {
  if (busy_code(store.last_code))
    return "the store " + store.path + " stayed locked for " +
           std::to_string(STORE_BUSY_MS / 1000) +
           " s (another program is writing to it); nothing was changed";
  return "cannot " + what + " the store " + store.path + ": " + store.last_error;
}

write_transaction::~write_transaction() {
  if (open) sqlite3_exec(store.db, "ROLLBACK", nullptr, nullptr, nullptr);
}

int write_transaction::begin() {
  if (!sql_run(store, "BEGIN IMMEDIATE", {})) return 0;
  open = true;
  return 1;
}

int write_transaction::commit() {
  if (!sql_run(store, "COMMIT", {})) return 0;
  open = false;
  return 1;
}

int sql_run(admin_store &store, const char *sql, db_params values, int *changes) {
  statement s;
  if (!prepare(store, sql, values, &s)) return 0;
  int rc;
  while ((rc = sqlite3_step(s.st)) == SQLITE_ROW) {
  }
  if (rc != SQLITE_DONE) {
    keep_error(store);
    return 0;
  }
  if (changes) *changes = sqlite3_changes(store.db);
  return 1;
}

int sql_rows(admin_store &store, const char *sql, db_params values,
             const std::function<void(sqlite3_stmt *)> &take) {
  statement s;
  if (!prepare(store, sql, values, &s)) return 0;
  int rc;
  while ((rc = sqlite3_step(s.st)) == SQLITE_ROW) take(s.st);
  if (rc != SQLITE_DONE) {
    keep_error(store);
    return 0;
  }
  return 1;
}

int sql_int(admin_store &store, const char *sql, db_params values, long long fallback,
            long long *out) {
  *out = fallback;
  bool first = true;
  return sql_rows(store, sql, values, [&](sqlite3_stmt *st) {
    if (first) *out = sqlite3_column_int64(st, 0);
    first = false;
  });
}

std::string column_text(sqlite3_stmt *st, int column) {
  const auto *p = reinterpret_cast<const char *>(sqlite3_column_text(st, column));
  if (!p) return {};
  return std::string(p, static_cast<size_t>(sqlite3_column_bytes(st, column)));
}

void today_and_now(int *date, int *time) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  *date = (local.tm_year + 1900) * 10000 + (local.tm_mon + 1) * 100 + local.tm_mday;
  *time = local.tm_hour * 10000 + local.tm_min * 100 + local.tm_sec;
}
