// The store, opened read-only: the monitor is its only writer besides the
// admin tool, and this program must never be a third. On an SQLite file
// the library opens it read-only and refuses every write (query_only); on
// PostgreSQL every transaction of the connection is read-only and waits
// for a writer's lock no longer than the busy time.
#include "store_read.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace {

// The tables the pages read: a database without them is no Vantrel store
// (or one whose tables vantrel-admin init-db has not made yet).
#define WEB_TABLES \
  { "Sites", "Workstations", "XRef", "Pages", "Users", "Userstat", "KeyWords", "Parameter" }

// The library's engine, made once. Its log is none: every failure reaches
// the operator in the page, the API answer or the live feed's event that
// met it, worded by this program with the engine's reason.
DBENG engine() {
  static DBENG made = [] {
    DBENG e = nullptr;
    db_init_englog(&e, nullptr);
    return e;
  }();
  return made;
}

struct result_closer {
  DBHANDLE db;
  ~result_closer() { db_close_table(db); }
};

}  // namespace

std::string store_name(const std::string &path) { return db_store_name(path); }

store_conn::~store_conn() { db_close_db(&db); }

int store_open(const std::string &path, int busy_ms, store_conn &out) {
  db_close_db(&out.db);
  out.name = store_name(path);
  out.error.clear();
  const bool uri = db_is_uri(path.c_str()) != 0;
  if (!uri) {
    // The library would say the same in other words; the pages have
    // always said it so.
    struct stat st {};
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      out.error = "no store at " + out.name;
      return STORE_MISSING;
    }
    if (access(path.c_str(), R_OK) != 0) {
      out.error = "the store " + out.name + " cannot be read: " + std::strerror(errno);
      return STORE_MISSING;
    }
  }
  db_open_options options;
  options.read_only = true;
  options.busy_ms = busy_ms;
  if (db_init_db(engine(), path.c_str(), &out.db, options)) return STORE_OK;
  const db_failure failure = db_last_failure(nullptr);
  out.db = nullptr;
  const std::string reason = failure.reason.empty() ? "it cannot be opened" : failure.reason;
  out.error = out.name + ": " + reason;
  if (failure.kind == DB_FAIL_BUSY) return STORE_BUSY;
  // No connection to the database server (refused, a login refused, no
  // such database): the store is not there for now.
  return uri ? STORE_MISSING : STORE_FAILED;
}

int64_t store_row::num(int col) const {
  int64_t v = 0;
  db_getint64_at(db, col, &v);
  return v;
}

std::string store_row::text(int col) const {
  std::string t;
  db_gettext_at(db, col, &t);
  return t;
}

int store_failed(store_conn &c) {
  if (!c.db) {
    c.error = "the store is not open";
    return STORE_FAILED;
  }
  const db_failure failure = db_last_failure(c.db);
  if (failure.kind == DB_FAIL_BUSY) {
    c.error = failure.reason;
    return STORE_BUSY;
  }
  // A store without the pages' tables says so, rather than what the
  // engine said about one statement.
  std::string missing;
  if (db_has_tables(c.db, WEB_TABLES, &missing) == 0) {
    c.error =
        c.name + " has no table " + missing + "; vantrel-admin init-db makes a store's tables";
    return STORE_FAILED;
  }
  c.error = (failure.reason.empty() ? "a statement failed" : failure.reason);
  return STORE_FAILED;
}

int store_query(store_conn &c, const char *sql, db_params binds,
                const std::function<void(const store_row &)> &row) {
  if (!c.db) {
    c.error = "the store is not open";
    return STORE_FAILED;
  }
  if (!db_open_table(sql, "Select failed @vantrel-web", c.db, binds)) {
    db_close_table(c.db);
    return store_failed(c);
  }
  result_closer closer{c.db};
  for (; !db_eof(c.db); db_nextrec(c.db))
    if (row) row(store_row{c.db});
  // A result set that broke while being walked is closed by the library:
  // it has no columns left, where one walked to its end still has them.
  if (db_column_count(c.db) == 0) return store_failed(c);
  return STORE_OK;
}

int store_query_int(store_conn &c, const char *sql, db_params binds, int64_t *out,
                    int64_t fallback) {
  *out = fallback;
  bool first = true;
  return store_query(c, sql, binds, [&](const store_row &r) {
    if (first) *out = r.num(0);
    first = false;
  });
}

int store_check(const std::string &path, int busy_ms, std::string *problem) {
  store_conn c;
  const int rc = store_open(path, busy_ms, c);
  if (rc == STORE_BUSY) {
    *problem = "the store is busy, locked by another program: " + c.error;
    return 0;
  }
  if (rc != STORE_OK) {
    *problem = "the store cannot be opened: " + c.error;
    return 0;
  }
  std::string missing;
  const int has = db_has_tables(c.db, WEB_TABLES, &missing);
  if (has == 0) {
    *problem = "the store " + c.name + " has no table " + missing +
               ": it is no Vantrel store, or vantrel-admin init-db has not made its tables";
    return 0;
  }
  if (has < 0) {
    store_failed(c);
    *problem = "the store " + c.name + " cannot be read: " + c.error;
    return 0;
  }
  return 1;
}
