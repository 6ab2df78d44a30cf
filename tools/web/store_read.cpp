// The store, opened read-only: the monitor is its only writer besides the
// admin tool, and this program must never be a third.
#include "store_read.h"

#include <sys/stat.h>

namespace {

int status_of(int rc) {
  switch (rc) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return STORE_BUSY;
    case SQLITE_CANTOPEN:
    case SQLITE_PERM:
      return STORE_MISSING;
    default:
      return STORE_FAILED;
  }
}

struct statement {
  sqlite3_stmt *st = nullptr;
  ~statement() { sqlite3_finalize(st); }
};

}  // namespace

store_conn::~store_conn() { sqlite3_close(db); }

int store_open(const std::string &path, int busy_ms, store_conn &out) {
  sqlite3_close(out.db);
  out.db = nullptr;
  // SQLite would take a missing name for an empty database; the file must
  // be there.
  struct stat st {};
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    out.error = "no store at " + path;
    return STORE_MISSING;
  }
  const int rc =
      sqlite3_open_v2(path.c_str(), &out.db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    out.error = out.db ? sqlite3_errmsg(out.db) : "out of memory";
    sqlite3_close(out.db);
    out.db = nullptr;
    return status_of(rc);
  }
  sqlite3_busy_timeout(out.db, busy_ms);
  // A second guard: even a statement that tried could not write.
  sqlite3_exec(out.db, "PRAGMA query_only=1", nullptr, nullptr, nullptr);
  return STORE_OK;
}

int64_t store_row::num(int col) const { return sqlite3_column_int64(st, col); }

std::string store_row::text(int col) const {
  const unsigned char *t = sqlite3_column_text(st, col);
  if (!t) return {};
  return std::string(reinterpret_cast<const char *>(t),
                     static_cast<size_t>(sqlite3_column_bytes(st, col)));
}

int store_query(store_conn &c, const char *sql, std::initializer_list<store_value> binds,
                const std::function<void(const store_row &)> &row) {
  if (!c.db) {
    c.error = "the store is not open";
    return STORE_FAILED;
  }
  statement s;
  int rc = sqlite3_prepare_v2(c.db, sql, -1, &s.st, nullptr);
  if (rc != SQLITE_OK) {
    c.error = sqlite3_errmsg(c.db);
    return status_of(rc);
  }
  int index = 1;
  for (const store_value &v : binds) {
    if (const int64_t *n = std::get_if<int64_t>(&v))
      rc = sqlite3_bind_int64(s.st, index, *n);
    else {
      const std::string &t = std::get<std::string>(v);
      rc = sqlite3_bind_text(s.st, index, t.data(), static_cast<int>(t.size()), SQLITE_TRANSIENT);
    }
    if (rc != SQLITE_OK) {
      c.error = sqlite3_errmsg(c.db);
      return STORE_FAILED;
    }
    ++index;
  }
  for (;;) {
    rc = sqlite3_step(s.st);
    if (rc == SQLITE_ROW) {
      if (row) row(store_row{s.st});
      continue;
    }
    if (rc == SQLITE_DONE) return STORE_OK;
    c.error = sqlite3_errmsg(c.db);
    return status_of(rc);
  }
}

int store_query_int(store_conn &c, const char *sql, std::initializer_list<store_value> binds,
                    int64_t *out, int64_t fallback) {
  *out = fallback;
  bool first = true;
  return store_query(c, sql, binds, [&](const store_row &r) {
    if (first) *out = r.num(0);
    first = false;
  });
}
