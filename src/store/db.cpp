// The store's one SQLite connection: statements, the one open result set,
// column reads by name, and the log lines of a failed statement.
#include "store/db.h"
#include "store/db_postgres.h"

#include <sqlite3.h>
#include <strings.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <list>
#include <string>
#include <unordered_map>
#include <vector>
#include <algorithm>
#include <cctype>

#include "platform/clock.h"

struct db_engine {
  LOGHANDLE log = nullptr;
};

namespace {

// Statement texts hold no values, so the monitor uses a few dozen of them;
// the cache holds them all and must not grow with an odd caller's texts.
constexpr size_t kStatementCacheSize = 128;
constexpr int kBusyTimeoutMs = 5000;
// Every write appends to the journal until a checkpoint copies it into the
// database; only then are its frames reused. A page written by many
// commits between two checkpoints is copied once, so the further apart
// the checkpoints the fewer bytes go to disk: checkpointing every 256
// pages wrote each hot page of the store (the counters, the ends of
// XRef's indexes) back nearly every other pass. But the journal holds
// the room it has grown to: on a small or nearly full filesystem a large
// one can take all the room there is, room given back included, and every
// write then fails. So the journal is checkpointed at the policy's size
// (4 MB by default) and cut back to that size when it restarts; and once
// the disk has been full, the journal is emptied (truncated) as soon as
// the failed transaction has ended and checkpointed at 1 MB from then on.
constexpr int kSmallJournalPages = 256;
constexpr long long kPageBytes = 4096;

struct cached_statement {
  std::string sql;
  sqlite3_stmt *stmt = nullptr;
  bool in_use = false;  // it is the open result set
};
using statement_list = std::list<cached_statement>;  // most recently used first

// A statement handed out for one call: from the cache, or made for this
// call alone when the cached one with that text is the open result set.
struct lease {
  sqlite3_stmt *stmt = nullptr;
  statement_list::iterator entry;
  bool cached = false;
};

}  // namespace

struct db_database {
  pg_database *pg = nullptr;  // set when the store is PostgreSQL; conn is then null
  sqlite3 *conn = nullptr;
  LOGHANDLE log = nullptr;
  statement_list cache;
  // Keys view the texts held by the list nodes, which never move.
  std::unordered_map<std::string_view, statement_list::iterator> by_text;

  bool has_result = false;
  bool on_row = false;
  lease result;
  std::string result_error;  // the open's error text, for a failure while walking
  std::string result_sql;

  db_statement_counts counts{};

  bool in_batch = false;
  bool batch_lost = false;  // rolled back by the database inside the batch

  db_failure last_failure;
  long long changes = 0;

  db_write_policy policy;
  db_write_counts writes;
  bool disk_was_full = false;  // a statement failed as full; the journal is to be emptied
};

namespace {

LOGHANDLE engine_log = nullptr;  // for failures reported without a database handle
int injected_failures = 0;
// Why the last db_init_db of this thread failed: a program that opens a
// connection per request thread reads its own.
thread_local db_failure open_failure;

db_failure_kind kind_of_code(int code) {
  switch (code & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return DB_FAIL_BUSY;
    case SQLITE_NOTADB:
      return DB_FAIL_NOT_DATABASE;
    case SQLITE_READONLY:
      return DB_FAIL_READ_ONLY;
    default:
      return DB_FAIL_OTHER;
  }
}

void note(db_database *db, db_failure_kind kind, const std::string &reason) {
  if (db) db->last_failure = db_failure{kind, reason};
}
// The connection's own last error.
void note_conn(db_database *db) {
  if (db && db->conn) note(db, kind_of_code(sqlite3_extended_errcode(db->conn)), sqlite3_errmsg(db->conn));
}

const char *text_or(const char *s, const char *fallback) { return s ? s : fallback; }

// The caller's error text exactly as given, then what SQLite said and the
// statement. Bound values are never logged: they may hold user names and
// passwords.
void log_failure(LOGHANDLE log, const char *error_text, const std::string &reason,
                 const char *sql) {
  logit(log, "%s", text_or(error_text, "Statement failed"));
  logit(log, "  database: %s; statement: %s", reason.c_str(), text_or(sql, "(none)"));
}

bool take_injected_failure();
}  // namespace

void db_log_failure(LOGHANDLE log, const char *error_text, const std::string &reason,
                    const char *sql) {
  log_failure(log, error_text, reason, sql);
}
bool db_take_injected_failure() { return take_injected_failure(); }

namespace {
bool take_injected_failure() {
  if (injected_failures <= 0) return false;
  --injected_failures;
  return true;
}

// Prepares exactly one statement; trailing text that holds a second one is
// refused rather than silently ignored.
bool prepare_one(sqlite3 *conn, const char *sql, sqlite3_stmt **out, std::string *reason) {
  *out = nullptr;
  const char *tail = nullptr;
  sqlite3_stmt *st = nullptr;
  if (sqlite3_prepare_v2(conn, sql, -1, &st, &tail) != SQLITE_OK) {
    *reason = sqlite3_errmsg(conn);
    sqlite3_finalize(st);
    return false;
  }
  if (!st) {
    *reason = "empty statement";
    return false;
  }
  if (tail && *tail) {
    sqlite3_stmt *extra = nullptr;
    int rc = sqlite3_prepare_v2(conn, tail, -1, &extra, nullptr);
    bool more = rc != SQLITE_OK || extra != nullptr;
    sqlite3_finalize(extra);
    if (more) {
      sqlite3_finalize(st);
      *reason = "more than one statement in one call";
      return false;
    }
  }
  *out = st;
  return true;
}

void evict_one(db_database *db) {
  for (auto it = db->cache.end(); it != db->cache.begin();) {
    --it;
    if (it->in_use) continue;
    db->by_text.erase(std::string_view(it->sql));
    sqlite3_finalize(it->stmt);
    db->cache.erase(it);
    return;
  }
}

bool acquire(db_database *db, const char *sql, lease *out, std::string *reason) {
  *out = lease{};
  auto found = db->by_text.find(std::string_view(sql));
  if (found != db->by_text.end() && !found->second->in_use) {
    auto it = found->second;
    db->cache.splice(db->cache.begin(), db->cache, it);
    sqlite3_reset(it->stmt);
    sqlite3_clear_bindings(it->stmt);
    out->stmt = it->stmt;
    out->entry = it;
    out->cached = true;
    db->counts.hits++;
    return true;
  }
  sqlite3_stmt *st = nullptr;
  if (!prepare_one(db->conn, sql, &st, reason)) return false;
  db->counts.prepares++;
  if (found != db->by_text.end()) {
    // The same text is the open result set: this call gets its own object.
    out->stmt = st;
    return true;
  }
  if (db->cache.size() >= kStatementCacheSize) evict_one(db);
  db->cache.push_front(cached_statement{sql, st, false});
  db->by_text.emplace(std::string_view(db->cache.front().sql), db->cache.begin());
  out->stmt = st;
  out->entry = db->cache.begin();
  out->cached = true;
  return true;
}

void release(lease *l) {
  if (!l->stmt) return;
  sqlite3_reset(l->stmt);
  sqlite3_clear_bindings(l->stmt);
  if (l->cached)
    l->entry->in_use = false;
  else
    sqlite3_finalize(l->stmt);
  *l = lease{};
}

// copy: the values must outlive this call (an open result set keeps its
// statement, and the views die with the caller's expression).
bool bind_params(sqlite3 *conn, sqlite3_stmt *st, db_params params, bool copy,
                 std::string *reason) {
  int markers = sqlite3_bind_parameter_count(st);
  if (markers < 0 || static_cast<size_t>(markers) != params.size()) {
    *reason = "statement has " + std::to_string(markers) + " parameter markers, " +
              std::to_string(params.size()) + " values given";
    return false;
  }
  int index = 1;
  for (const db_value &value : params) {
    int rc;
    if (value.kind == db_value::TEXT) {
      // An empty view may have no data pointer; SQLite would bind that as
      // NULL, but the caller meant an empty text.
      const char *data = value.text.data() ? value.text.data() : "";
      rc = sqlite3_bind_text64(st, index++, data, value.text.size(),
                               copy ? SQLITE_TRANSIENT : SQLITE_STATIC, SQLITE_UTF8);
    } else if (value.kind == db_value::REAL) {
      rc = sqlite3_bind_double(st, index++, value.real);
    } else {
      rc = sqlite3_bind_int64(st, index++, value.number);
    }
    if (rc != SQLITE_OK) {
      *reason = sqlite3_errmsg(conn);
      return false;
    }
  }
  return true;
}

void close_result(db_database *db) {
  if (!db->has_result) return;
  release(&db->result);
  db->has_result = false;
  db->on_row = false;
  db->result_error.clear();
  db->result_sql.clear();
}

LOGHANDLE log_of(db_database *db) { return db ? db->log : engine_log; }

// Column reads raise instead of returning a status: a loader reads many
// columns in a row and guards the whole row once, as the old engine's
// readers did; a name missing from the result set is a programming fault
// that must not read as a 0.
sqlite3_stmt *current_row(db_database *db) {
  if (!db || !db->has_result) throw db_read_error("no open result set");
  if (!db->on_row) throw db_read_error("the result set has no current row");
  return db->result.stmt;
}

int find_column(sqlite3_stmt *st, const char *column) {
  if (!column) throw db_read_error("no column name given");
  int count = sqlite3_column_count(st);
  for (int i = 0; i < count; ++i) {
    const char *name = sqlite3_column_name(st, i);
    if (name && strcasecmp(name, column) == 0) return i;
  }
  throw db_read_error(std::string("the result set has no column ") + column);
}

bool whole_text_as_int64(const char *text, long long *out) {
  if (!text || !*text) return false;
  errno = 0;
  char *end = nullptr;
  long long v = std::strtoll(text, &end, 10);
  if (errno != 0 || end == text) return false;
  while (*end == ' ') ++end;
  if (*end) return false;
  *out = v;
  return true;
}

bool whole_text_as_double(const char *text, double *out) {
  if (!text || !*text) return false;
  errno = 0;
  char *end = nullptr;
  double v = std::strtod(text, &end);
  if (errno != 0 || end == text) return false;
  while (*end == ' ') ++end;
  if (*end) return false;
  *out = v;
  return true;
}

// Shortens a cut so that it does not end inside a UTF-8 sequence.
size_t utf8_cut(const unsigned char *text, size_t len) {
  size_t back = 0;
  while (back < 3 && back < len && (text[len - 1 - back] & 0xC0) == 0x80) ++back;
  if (back == len) return len;
  unsigned char lead = text[len - 1 - back];
  size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  if (lead >= 0xC0 && need > back + 1) return len - 1 - back;
  return len;
}

}  // namespace

namespace {

// Column i of the current row, as the readers by name and by position
// give it. A real counts as an integer only where asked (sums and
// averages read by position).
int read_int64(sqlite3_stmt *st, int i, bool reals_too, int64_t *out) {
  if (!out) return 0;
  *out = 0;
  switch (sqlite3_column_type(st, i)) {
    case SQLITE_INTEGER:
      *out = sqlite3_column_int64(st, i);
      return 1;
    case SQLITE_FLOAT: {
      const double d = sqlite3_column_double(st, i);
      if (!reals_too || !std::isfinite(d) || d < -9.2e18 || d > 9.2e18) return 0;
      *out = static_cast<int64_t>(d);
      return 1;
    }
    case SQLITE_TEXT: {
      long long v = 0;
      if (!whole_text_as_int64(reinterpret_cast<const char *>(sqlite3_column_text(st, i)), &v))
        return 0;
      *out = v;
      return 1;
    }
    default:  // NULL or a blob
      return 0;
  }
}

int read_text(sqlite3_stmt *st, int i, std::string *out) {
  if (!out) return 0;
  out->clear();
  if (sqlite3_column_type(st, i) == SQLITE_NULL) return 0;
  const unsigned char *text = sqlite3_column_text(st, i);
  if (!text) return 0;
  out->assign(reinterpret_cast<const char *>(text), static_cast<size_t>(sqlite3_column_bytes(st, i)));
  return 1;
}

int read_double(sqlite3_stmt *st, int i, double *out) {
  if (!out) return 0;
  *out = 0.0;
  switch (sqlite3_column_type(st, i)) {
    case SQLITE_INTEGER:
    case SQLITE_FLOAT:
      *out = sqlite3_column_double(st, i);
      return 1;
    case SQLITE_TEXT: {
      double v = 0.0;
      if (!whole_text_as_double(reinterpret_cast<const char *>(sqlite3_column_text(st, i)), &v))
        return 0;
      *out = v;
      return 1;
    }
    default:
      return 0;
  }
}

}  // namespace

bool db_text_as_int64(const char *text, long long *out) { return whole_text_as_int64(text, out); }
bool db_text_as_double(const char *text, double *out) { return whole_text_as_double(text, out); }
size_t db_utf8_cut(const unsigned char *text, size_t len) { return utf8_cut(text, len); }

namespace {

bool run_pragma(sqlite3 *conn, const char *sql, std::string *value, std::string *reason) {
  sqlite3_stmt *st = nullptr;
  if (sqlite3_prepare_v2(conn, sql, -1, &st, nullptr) != SQLITE_OK) {
    *reason = sqlite3_errmsg(conn);
    sqlite3_finalize(st);
    return false;
  }
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    if (value) {
      const unsigned char *t = sqlite3_column_text(st, 0);
      *value = t ? reinterpret_cast<const char *>(t) : "";
    }
  }
  bool ok = rc == SQLITE_DONE;
  if (!ok) *reason = sqlite3_errmsg(conn);
  sqlite3_finalize(st);
  return ok;
}

// The journal is synced by SQLite at checkpoints only (synchronous=NORMAL);
// a batch that is to be durable syncs it itself when it commits (see
// sync_journal), so a statement outside a batch (a console command, the
// scheduler's) costs no sync of its own and is on disk with the next
// batch's.
bool apply_policy(sqlite3 *conn, const db_write_policy &policy, std::string *reason) {
  const long long limit = static_cast<long long>(std::max(policy.checkpoint_pages, 1)) * kPageBytes;
  return run_pragma(conn, "PRAGMA synchronous=NORMAL", nullptr, reason) &&
         run_pragma(conn, ("PRAGMA journal_size_limit=" + std::to_string(limit)).c_str(), nullptr,
                    reason);
}

// Called by SQLite after every commit of a write transaction, with the
// journal's length in pages.
int after_commit(void *arg, sqlite3 *conn, const char *schema, int pages) {
  auto *db = static_cast<db_database *>(arg);
  db->writes.commits++;
  if (pages < std::max(db->policy.checkpoint_pages, 1)) return SQLITE_OK;
  // Passive: a reader in the middle of a snapshot (a report, the web
  // program) is never waited for; the frames it still needs are copied
  // at a later checkpoint.
  int logged = 0, copied = 0;
  if (sqlite3_wal_checkpoint_v2(conn, schema, SQLITE_CHECKPOINT_PASSIVE, &logged, &copied) ==
      SQLITE_OK) {
    db->writes.checkpoints++;
    db->writes.syncs += 2;
  }
  return SQLITE_OK;
}

}  // namespace

int db_init_englog(DBENG *engine, LOGHANDLE log) {
  if (!engine) return 0;
  *engine = nullptr;
  int rc = sqlite3_initialize();
  if (rc != SQLITE_OK) {
    logit(log, "Database engine failed to start: %s", sqlite3_errstr(rc));
    return 0;
  }
  *engine = new db_engine{log};
  engine_log = log;
  return 1;
}

namespace {
// One line in the log, and the reason kept for db_last_failure.
int refuse_open(LOGHANDLE log, const char *shown, db_failure_kind kind, const std::string &reason) {
  logit(log, "Cannot open database %s: %s", shown, reason.c_str());
  open_failure = db_failure{kind, reason};
  return 0;
}
}  // namespace

void db_note_open_failure(db_failure_kind kind, const std::string &reason) {
  open_failure = db_failure{kind, reason};
}

int db_init_db(DBENG engine, const char *path, DBHANDLE *db, const db_open_options &options) {
  if (!db) return 0;
  *db = nullptr;
  open_failure = db_failure{};
  LOGHANDLE log = engine ? engine->log : engine_log;
  const std::string shown = db_store_name(text_or(path, "(none)"));
  if (!engine)
    return refuse_open(log, shown.c_str(), DB_FAIL_OTHER, "the database engine is not started");
  if (!path || !*path) {
    logit(log, "Cannot open database: no file named");
    open_failure = db_failure{DB_FAIL_OTHER, "no file named"};
    return 0;
  }
  if (db_is_uri(path)) {
    pg_database *pg = pg_open(path, log, options);
    if (!pg) return 0;
    auto *handle = new db_database;
    handle->pg = pg;
    handle->log = log;
    *db = handle;
    return 1;
  }

  // Everything that can be told from the file itself is checked before
  // SQLite touches it, so a refused file is left exactly as it was.
  struct stat st{};
  if (stat(path, &st) != 0) return refuse_open(log, path, DB_FAIL_OTHER, std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return refuse_open(log, path, DB_FAIL_OTHER, "not a regular file");
  // As root the kernel would let us write anyway; a file with no write bit
  // at all has been made read-only on purpose.
  if (!options.read_only && (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0)
    return refuse_open(log, path, DB_FAIL_READ_ONLY, "the file is read-only");
  // SQLite takes an empty file for an empty database and would write a
  // header into it.
  if (st.st_size == 0)
    return refuse_open(log, path, DB_FAIL_NOT_DATABASE, "the file is empty, not a database");

  sqlite3 *conn = nullptr;
  // A connection is used by one thread at a time (db.h): without SQLite's
  // own lock on it, each value a report reads of its hundreds of thousands
  // of rows costs no lock and unlock. Read-only connections only, the
  // writers staying as they were.
  const int flags = options.read_only ? SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX
                                      : SQLITE_OPEN_READWRITE;
  int rc = sqlite3_open_v2(path, &conn, flags, nullptr);
  if (rc != SQLITE_OK) {
    std::string reason = conn ? sqlite3_errmsg(conn) : sqlite3_errstr(rc);
    sqlite3_close(conn);
    return refuse_open(log, path, kind_of_code(rc), reason);
  }
  if (!options.read_only && sqlite3_db_readonly(conn, "main") != 0) {
    sqlite3_close(conn);
    return refuse_open(log, path, DB_FAIL_READ_ONLY, "the file is read-only");
  }
  sqlite3_busy_timeout(conn, options.busy_ms);
  sqlite3_extended_result_codes(conn, 1);

  std::string reason;
  auto refuse = [&](const std::string &why) {
    db_failure_kind kind = kind_of_code(sqlite3_extended_errcode(conn));
    sqlite3_close(conn);
    return refuse_open(log, path, kind, why);
  };
  if (!run_pragma(conn, "SELECT count(*) FROM sqlite_master", nullptr, &reason)) return refuse(reason);
  if (options.read_only) {
    // A second guard: even a statement that tried could not write. The
    // journal is the writers' to set.
    if (!run_pragma(conn, "PRAGMA query_only=1", nullptr, &reason)) return refuse(reason);
  } else {
    std::string mode;
    if (!run_pragma(conn, "PRAGMA journal_mode=WAL", &mode, &reason) ||
        !run_pragma(conn, "PRAGMA foreign_keys=OFF", nullptr, &reason) ||
        !apply_policy(conn, db_write_policy{}, &reason))
      return refuse(reason);
    if (strcasecmp(mode.c_str(), "wal") != 0)
      logit(log, "Database %s: write-ahead journal not available, journal mode %s", path,
            mode.c_str());
  }

  auto *handle = new db_database;
  handle->conn = conn;
  handle->log = log;
  // The connection's checkpoints are its own (wal_hook replaces SQLite's
  // automatic checkpoint), so that they can be counted and sized.
  if (!options.read_only) sqlite3_wal_hook(conn, after_commit, handle);
  *db = handle;
  return 1;
}

namespace {

// What both statement runners do first: check the handle and the text,
// take a prepared statement and bind the values. On failure the caller's
// error text is logged and false returned with nothing held.
bool start_statement(db_database *db, const char *sql, const char *error_text,
                     db_params params, bool copy_values, lease *l) {
  const char *refusal = nullptr;
  // The batch is lost already: nothing more of it may be stored, and its
  // loss is reported once, at its end.
  if (db && db->batch_lost) return false;
  if (!db || !db->conn)
    refusal = "no open database";
  else if (!sql)
    refusal = "no statement";
  else if (take_injected_failure())
    refusal = "refused (injected failure)";
  if (refusal) {
    note(db, DB_FAIL_OTHER, refusal);
    log_failure(log_of(db), error_text, refusal, sql);
    return false;
  }
  std::string reason;
  if (!acquire(db, sql, l, &reason)) {
    note(db, kind_of_code(sqlite3_extended_errcode(db->conn)), reason);
    log_failure(db->log, error_text, reason, sql);
    return false;
  }
  if (!bind_params(db->conn, l->stmt, params, copy_values, &reason)) {
    release(l);
    note(db, DB_FAIL_OTHER, reason);
    log_failure(db->log, error_text, reason, sql);
    return false;
  }
  return true;
}

// After a full disk: the journal is emptied once no transaction is open,
// giving its room back to the filesystem, and kept small from then on, so
// that it cannot take the room a later write needs.
void mend_full_disk(db_database *db) {
  if (!db->disk_was_full || !sqlite3_get_autocommit(db->conn)) return;
  db->disk_was_full = false;
  if (db->policy.checkpoint_pages > kSmallJournalPages) {
    db->policy.checkpoint_pages = kSmallJournalPages;
    std::string ignored;
    apply_policy(db->conn, db->policy, &ignored);
  }
  int logged = 0, copied = 0;
  if (sqlite3_wal_checkpoint_v2(db->conn, nullptr, SQLITE_CHECKPOINT_TRUNCATE, &logged, &copied) ==
      SQLITE_OK) {
    db->writes.checkpoints++;
    db->writes.syncs += 2;
  }
}

// A committed batch on disk before db_commit returns: one sync of the
// journal, which holds every commit since the last checkpoint. A journal
// that a checkpoint has just emptied needs none (the checkpoint synced the
// database).
void sync_journal(db_database *db) {
  sqlite3_file *journal = nullptr;
  if (sqlite3_file_control(db->conn, "main", SQLITE_FCNTL_JOURNAL_POINTER, &journal) != SQLITE_OK ||
      !journal || !journal->pMethods)
    return;
  if (journal->pMethods->xSync(journal, SQLITE_SYNC_NORMAL) == SQLITE_OK) db->writes.syncs++;
}

void fail_statement(db_database *db, lease *l, const char *error_text, const char *sql) {
  std::string reason = sqlite3_errmsg(db->conn);
  note_conn(db);
  if ((sqlite3_extended_errcode(db->conn) & 0xff) == SQLITE_FULL) db->disk_was_full = true;
  release(l);
  log_failure(db->log, error_text, reason, sql);
  // Some failures (a full disk, an I/O error) roll the whole transaction
  // back; the statements after it would otherwise commit one by one.
  if (db->in_batch && sqlite3_get_autocommit(db->conn)) db->batch_lost = true;
  if (!db->in_batch) mend_full_disk(db);
}

bool run_simple(db_database *db, const char *sql, std::string *reason) {
  char *message = nullptr;
  int rc = sqlite3_exec(db->conn, sql, nullptr, nullptr, &message);
  if (rc != SQLITE_OK) *reason = message ? message : sqlite3_errstr(rc);
  sqlite3_free(message);
  return rc == SQLITE_OK;
}

}  // namespace

int db_exec_query(const char *sql, const char *error_text, DBHANDLE db, db_params params) {
  if (db && db->pg) return pg_exec_query(db->pg, sql, error_text, params);
  lease l;
  // The values outlive the step: bindings are cleared before this returns.
  if (!start_statement(db, sql, error_text, params, false, &l)) return 0;
  int rc;
  while ((rc = sqlite3_step(l.stmt)) == SQLITE_ROW) {
  }
  if (rc != SQLITE_DONE) {
    fail_statement(db, &l, error_text, sql);
    return 0;
  }
  db->changes = sqlite3_changes64(db->conn);
  release(&l);
  return 1;
}

int db_insert_key(const char *sql, const char *error_text, DBHANDLE db, const char *key_column,
                  db_params params, int64_t *key) {
  if (key) *key = 0;
  if (db && db->pg) return pg_insert_key(db->pg, sql, error_text, key_column, params, key);
  if (!db_exec_query(sql, error_text, db, params)) return 0;
  // An insert that a conflict clause turned into nothing leaves the
  // connection's last rowid at an earlier row's.
  if (db->changes != 1) {
    log_failure(db->log, error_text, "the insert stored no row", sql);
    return 0;
  }
  if (key) *key = sqlite3_last_insert_rowid(db->conn);
  return 1;
}

int db_open_table(const char *sql, const char *error_text, DBHANDLE db, db_params params) {
  if (db && db->pg) return pg_open_table(db->pg, sql, error_text, params);
  if (db) close_result(db);
  lease l;
  if (!start_statement(db, sql, error_text, params, true, &l)) return 0;
  int rc = sqlite3_step(l.stmt);
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
    fail_statement(db, &l, error_text, sql);
    return 0;
  }
  if (l.cached) l.entry->in_use = true;
  db->result = l;
  db->has_result = true;
  db->on_row = rc == SQLITE_ROW;
  db->result_error = text_or(error_text, "Statement failed");
  db->result_sql = sql;
  return 1;
}

int db_eof(DBHANDLE db) {
  if (db && db->pg) return pg_eof(db->pg);
  return db && db->has_result && db->on_row ? 0 : 1; }

int db_nextrec(DBHANDLE db) {
  if (db && db->pg) return pg_nextrec(db->pg);
  if (!db || !db->has_result || !db->on_row) return 0;
  int rc = sqlite3_step(db->result.stmt);
  if (rc == SQLITE_ROW) return 1;
  db->on_row = false;
  if (rc != SQLITE_DONE) {
    // A result set that broke while being walked is closed: the caller
    // sees its end, and the failure is in the log under the open's text.
    std::string reason = sqlite3_errmsg(db->conn);
    note_conn(db);
    std::string error_text = db->result_error;
    std::string sql = db->result_sql;
    close_result(db);
    log_failure(db->log, error_text.c_str(), reason, sql.c_str());
  }
  return 0;
}

int db_getint(DBHANDLE db, const char *column, int32_t *out) {
  if (db && db->pg) return pg_getint(db->pg, column, out);
  sqlite3_stmt *st = current_row(db);
  int i = find_column(st, column);
  if (!out) return 0;
  *out = 0;
  long long v = 0;
  switch (sqlite3_column_type(st, i)) {
    case SQLITE_INTEGER:
      v = sqlite3_column_int64(st, i);
      break;
    case SQLITE_FLOAT: {
      double d = sqlite3_column_double(st, i);
      if (!std::isfinite(d) || d < INT32_MIN || d > INT32_MAX) return 0;
      v = static_cast<long long>(d);
      break;
    }
    case SQLITE_TEXT:
      if (!whole_text_as_int64(reinterpret_cast<const char *>(sqlite3_column_text(st, i)), &v))
        return 0;
      break;
    default:  // NULL or a blob
      return 0;
  }
  // Every integer column holds a signed 32-bit value; anything wider would
  // be silently wrapped.
  if (v < INT32_MIN || v > INT32_MAX) return 0;
  *out = static_cast<int32_t>(v);
  return 1;
}

int db_getchar(DBHANDLE db, const char *column, char *out, size_t size) {
  if (db && db->pg) return pg_getchar(db->pg, column, out, size);
  sqlite3_stmt *st = current_row(db);
  int i = find_column(st, column);
  if (!out || size == 0) return 0;
  out[0] = '\0';
  if (sqlite3_column_type(st, i) == SQLITE_NULL) return 0;
  const unsigned char *text = sqlite3_column_text(st, i);
  if (!text) return 0;
  size_t len = static_cast<size_t>(sqlite3_column_bytes(st, i));
  if (const void *nul = std::memchr(text, '\0', len))
    len = static_cast<size_t>(static_cast<const unsigned char *>(nul) - text);
  if (len > size - 1) len = utf8_cut(text, size - 1);
  std::memcpy(out, text, len);
  out[len] = '\0';
  return 1;
}

int db_getint64(DBHANDLE db, const char *column, int64_t *out) {
  if (db && db->pg) return pg_getint64(db->pg, column, out);
  sqlite3_stmt *st = current_row(db);
  return read_int64(st, find_column(st, column), false, out);
}

int db_gettext(DBHANDLE db, const char *column, std::string *out) {
  if (db && db->pg) return pg_gettext(db->pg, column, out);
  sqlite3_stmt *st = current_row(db);
  return read_text(st, find_column(st, column), out);
}

int db_getdouble(DBHANDLE db, const char *column, double *out) {
  if (db && db->pg) return pg_getdouble(db->pg, column, out);
  sqlite3_stmt *st = current_row(db);
  return read_double(st, find_column(st, column), out);
}

int db_close_table(DBHANDLE db) {
  if (!db) return 0;
  if (db->pg) return pg_close_table(db->pg);
  close_result(db);
  return 1;
}

void db_close_db(DBHANDLE *db) {
  if (!db || !*db) return;
  DBHANDLE h = *db;
  if (h->pg) {
    pg_close(h->pg);
    delete h;
    *db = nullptr;
    return;
  }
  close_result(h);
  for (auto &entry : h->cache) sqlite3_finalize(entry.stmt);
  h->cache.clear();
  h->by_text.clear();
  // The last connection to close checkpoints the journal and removes the
  // -wal and -shm files.
  sqlite3_close_v2(h->conn);
  delete h;
  *db = nullptr;
}

void db_close_eng(DBENG *engine) {
  if (!engine || !*engine) return;
  if (engine_log == (*engine)->log) engine_log = nullptr;
  // No sqlite3_shutdown(): other connections in this process (tools, tests)
  // may still be open, and SQLite forbids shutting down under them.
  delete *engine;
  *engine = nullptr;
}

void db_datetime_int(int32_t *date, int32_t *time) {
  std::tm local{};
  clock_local(&local);
  if (date) *date = (local.tm_year + 1900) * 10000 + (local.tm_mon + 1) * 100 + local.tm_mday;
  if (time) *time = local.tm_hour * 10000 + local.tm_min * 100 + local.tm_sec;
}

int db_begin_shared(DBHANDLE db) {
  if (db && db->pg) return pg_begin(db->pg, true);
  return db_begin(db);
}

int db_defers_writes(DBHANDLE db) { return db && db->pg ? pg_defers_writes(db->pg) : 0; }

int db_exec_last(const char *sql, const char *error_text, DBHANDLE db, std::string_view order,
                 db_params params) {
  if (db && db->pg) return pg_exec_last(db->pg, sql, error_text, order, params);
  return db_exec_query(sql, error_text, db, params);
}

int db_connection_lost(DBHANDLE db) { return db && db->pg ? pg_connection_lost(db->pg) : 0; }

int db_new_row_turn(DBHANDLE db) { return db && db->pg ? pg_new_row_turn(db->pg) : 1; }

int db_begin(DBHANDLE db) {
  if (db && db->pg) return pg_begin(db->pg, false);
  if (!db || !db->conn) return 0;
  if (db->in_batch) return 1;
  std::string reason;
  // IMMEDIATE takes the write lock at once. A batch reads before it
  // writes; begun as a reader, a tool's commit in between would make its
  // first write fail at once (the snapshot is stale, and waiting cannot
  // help), losing the pass. Holding the lock, the tool waits instead.
  if (!run_simple(db, "BEGIN IMMEDIATE", &reason)) {
    note(db, kind_of_code(sqlite3_extended_errcode(db->conn)), reason);
    log_failure(db->log, "Begin failed @db_begin", reason, "BEGIN IMMEDIATE");
    return 0;
  }
  db->in_batch = true;
  db->batch_lost = false;
  return 1;
}

int db_commit(DBHANDLE db) {
  if (db && db->pg) return pg_commit(db->pg);
  if (!db || !db->in_batch) return 1;
  db->in_batch = false;
  if (db->batch_lost) {
    db->batch_lost = false;
    if (!sqlite3_get_autocommit(db->conn)) {
      std::string ignored;
      run_simple(db, "ROLLBACK", &ignored);
    }
    mend_full_disk(db);
    return 0;
  }
  close_result(db);
  std::string reason;
  if (run_simple(db, "COMMIT", &reason)) {
    if (db->policy.durable) sync_journal(db);
    mend_full_disk(db);
    return 1;
  }
  note(db, kind_of_code(sqlite3_extended_errcode(db->conn)), reason);
  if ((sqlite3_extended_errcode(db->conn) & 0xff) == SQLITE_FULL) db->disk_was_full = true;
  log_failure(db->log, "Commit failed @db_commit", reason, "COMMIT");
  if (!sqlite3_get_autocommit(db->conn)) {
    std::string ignored;
    run_simple(db, "ROLLBACK", &ignored);
  }
  mend_full_disk(db);
  return 0;
}

void db_rollback(DBHANDLE db) {
  if (!db) return;
  if (db->pg) {
    pg_rollback(db->pg);
    return;
  }
  if (!db->in_batch) return;
  db->in_batch = false;
  db->batch_lost = false;
  close_result(db);
  if (!sqlite3_get_autocommit(db->conn)) {
    std::string ignored;
    run_simple(db, "ROLLBACK", &ignored);
  }
  mend_full_disk(db);
}

int db_batch_retryable(DBHANDLE db) {
  if (db && db->pg) return pg_batch_retryable(db->pg);
  return 0;
}

void db_set_write_policy(DBHANDLE db, const db_write_policy &policy) {
  if (!db || db->pg || !db->conn) return;
  db->policy = policy;
  std::string reason;
  if (!apply_policy(db->conn, policy, &reason))
    log_failure(db->log, "Setting failed @db_set_write_policy", reason, "PRAGMA synchronous");
}

db_write_policy db_get_write_policy(DBHANDLE db) {
  return db && !db->pg ? db->policy : db_write_policy{};
}

db_write_counts db_write_stats(DBHANDLE db) {
  if (!db || db->pg) return db_write_counts{};
  return db->writes;
}

db_failure db_last_failure(DBHANDLE db) {
  if (!db) return open_failure;
  if (db->pg) return pg_last_failure(db->pg);
  return db->last_failure;
}

long long db_changes(DBHANDLE db) {
  if (!db) return 0;
  if (db->pg) return pg_changes(db->pg);
  return db->changes;
}

namespace {
sqlite3_stmt *column_at(db_database *db, int column) {
  sqlite3_stmt *st = current_row(db);
  if (column < 0 || column >= sqlite3_column_count(st))
    throw db_read_error("the result set has no column " + std::to_string(column));
  return st;
}
}  // namespace

int db_column_count(DBHANDLE db) {
  if (db && db->pg) return pg_column_count(db->pg);
  if (!db || !db->has_result) return 0;
  return sqlite3_column_count(db->result.stmt);
}

int db_getint64_at(DBHANDLE db, int column, int64_t *out) {
  if (db && db->pg) return pg_getint64_at(db->pg, column, out);
  // A sum or an average over integers may come back as a real.
  return read_int64(column_at(db, column), column, true, out);
}

int db_gettext_at(DBHANDLE db, int column, std::string *out) {
  if (db && db->pg) return pg_gettext_at(db->pg, column, out);
  return read_text(column_at(db, column), column, out);
}

int db_getdouble_at(DBHANDLE db, int column, double *out) {
  if (db && db->pg) return pg_getdouble_at(db->pg, column, out);
  return read_double(column_at(db, column), column, out);
}

int db_has_tables(DBHANDLE db, std::initializer_list<const char *> names, std::string *missing) {
  if (missing) missing->clear();
  // Each engine lists its tables in its own catalogue; PostgreSQL folds
  // unquoted names to lower case.
  const char *sql = db && db->pg ? "SELECT count(*) AS n FROM information_schema.tables "
                                   "WHERE table_schema = current_schema() AND lower(table_name) = lower(?)"
                                 : "SELECT count(*) AS n FROM sqlite_master "
                                   "WHERE type = 'table' AND lower(name) = lower(?)";
  for (const char *name : names) {
    int32_t found = -1;
    const int opened = db_open_table(sql, "Cannot read the store's tables @db_has_tables", db, {name});
    if (opened && !db_eof(db)) db_getint(db, "n", &found);
    db_close_table(db);
    if (!opened || found < 0) return -1;
    if (found == 0) {
      if (missing) *missing = name;
      return 0;
    }
  }
  return 1;
}

db_statement_counts db_statement_stats(DBHANDLE db) {
  if (db && db->pg) return pg_statement_stats(db->pg);
  return db ? db->counts : db_statement_counts{};
}

int db_is_postgres(DBHANDLE db) { return db && db->pg ? 1 : 0; }

int db_run_script(DBHANDLE db, const char *script, std::string *problem) {
  std::string ignored;
  if (!problem) problem = &ignored;
  if (!db || !script) {
    *problem = "no open database";
    return 0;
  }
  if (db->pg) return pg_run_script(db->pg, script, problem);
  if (!run_simple(db, "BEGIN", problem)) return 0;
  if (run_simple(db, script, problem) && run_simple(db, "COMMIT", problem)) return 1;
  if (!sqlite3_get_autocommit(db->conn)) run_simple(db, "ROLLBACK", &ignored);
  return 0;
}

int db_is_uri(const char *path) {
  if (!path) return 0;
  return std::strncmp(path, "postgresql://", 13) == 0 || std::strncmp(path, "postgres://", 11) == 0;
}

std::string db_store_name(std::string_view path) {
  std::string s(path);
  if (!db_is_uri(s.c_str())) return s;
  size_t start = s.find("://") + 3;
  // The authority ends at the first '/', '?' or '#'; a password is what
  // follows the first ':' before its last '@'.
  size_t end = s.find_first_of("/?#", start);
  if (end == std::string::npos) end = s.size();
  size_t at = s.rfind('@', end == 0 ? 0 : end - 1);
  if (at != std::string::npos && at >= start) {
    size_t colon = s.find(':', start);
    if (colon != std::string::npos && colon < at) {
      s.replace(colon + 1, at - colon - 1, "***");
      end = s.find_first_of("/?#", start);
      if (end == std::string::npos) end = s.size();
    }
  }
  // password=... among the query's parameters.
  size_t query = s.find('?', start);
  if (query == std::string::npos) return s;
  size_t key = query + 1;
  while (key <= s.size()) {
    size_t stop = s.find_first_of("&#", key);
    if (stop == std::string::npos) stop = s.size();
    if (stop - key >= 9 && strncasecmp(s.c_str() + key, "password=", 9) == 0) {
      s.replace(key + 9, stop - key - 9, "***");
      stop = key + 12;
    }
    if (stop >= s.size() || s[stop] == '#') break;
    key = stop + 1;
  }
  return s;
}

namespace {
// The password texts a URI holds (user:password@, password=), as given
// and percent-decoded.
std::vector<std::string> uri_secrets(const std::string &uri) {
  std::vector<std::string> out;
  if (!db_is_uri(uri.c_str())) return out;
  const size_t start = uri.find("://") + 3;
  size_t end = uri.find_first_of("/?#", start);
  if (end == std::string::npos) end = uri.size();
  const size_t at = end > start ? uri.rfind('@', end - 1) : std::string::npos;
  if (at != std::string::npos && at >= start) {
    const size_t colon = uri.find(':', start);
    if (colon != std::string::npos && colon < at)
      out.push_back(uri.substr(colon + 1, at - colon - 1));
  }
  for (size_t key = uri.find('?', start); key != std::string::npos && key < uri.size();) {
    ++key;
    size_t stop = uri.find_first_of("&#", key);
    if (stop == std::string::npos) stop = uri.size();
    if (stop - key > 9 && strncasecmp(uri.c_str() + key, "password=", 9) == 0)
      out.push_back(uri.substr(key + 9, stop - key - 9));
    if (stop >= uri.size() || uri[stop] == '#') break;
    key = stop;
  }
  const size_t given = out.size();
  for (size_t i = 0; i < given; ++i) {
    std::string decoded;
    const std::string &e = out[i];
    for (size_t j = 0; j < e.size(); ++j) {
      if (e[j] == '%' && j + 2 < e.size() &&
          std::isxdigit(static_cast<unsigned char>(e[j + 1])) &&
          std::isxdigit(static_cast<unsigned char>(e[j + 2]))) {
        decoded += static_cast<char>(std::stoi(e.substr(j + 1, 2), nullptr, 16));
        j += 2;
      } else {
        decoded += e[j];
      }
    }
    if (decoded != e) out.push_back(decoded);
  }
  out.erase(std::remove(out.begin(), out.end(), std::string()), out.end());
  return out;
}

}  // namespace

std::string db_hide_password(std::string_view uri, std::string text) {
  for (const std::string &secret : uri_secrets(std::string(uri)))
    for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3))
      text.replace(at, secret.size(), "***");
  return text;
}

void db_fail_next(int count) { injected_failures = count > 0 ? count : 0; }
