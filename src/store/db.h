// The one connection to the store (an SQLite file, or a PostgreSQL
// database named by a postgresql:// URI) with at most one open result set. Every value is a bound parameter, numbers included, so that a
// statement text is prepared once and found again in the statement cache.
// A failed statement logs its error text to the engine's log; callers add
// nothing.
#pragma once
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/logit.h"

struct db_engine;
struct db_database;
using DBENG = db_engine *;
using DBHANDLE = db_database *;

// One bound value: a text, an integer or a real.
struct db_value {
  enum kind_t { TEXT, INTEGER, REAL } kind;
  std::string_view text;
  long long number = 0;
  double real = 0;
  db_value(std::string_view s) : kind(TEXT), text(s) {}
  db_value(const char *s) : kind(TEXT), text(s ? s : "") {}
  db_value(const std::string &s) : kind(TEXT), text(s) {}
  db_value(int n) : kind(INTEGER), number(n) {}
  db_value(long n) : kind(INTEGER), number(n) {}
  db_value(long long n) : kind(INTEGER), number(n) {}
  db_value(double d) : kind(REAL), real(d) {}
};
// Bound values, in the order of the statement's '?' markers.
using db_params = std::initializer_list<db_value>;

// Raised by the column readers when the result set has no current row or
// no column of that name; the loaders that guard their reads catch it.
struct db_read_error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

int db_init_englog(DBENG *engine, LOGHANDLE log);

// How a connection is opened. The monitor and the admin tool write; the
// web program only reads, and waits less for a writer's lock.
struct db_open_options {
  bool read_only = false;
  // How long a statement waits for a lock another writer holds before it
  // fails as busy. On PostgreSQL it bounds a reader's waits, and a
  // writer's only with limit_lock_waits: the monitor's passes wait for
  // each other's turn however long it takes, where a tool's command gives
  // up.
  int busy_ms = 5000;
  bool limit_lock_waits = false;
};
// A path that starts postgresql:// or postgres:// names a PostgreSQL
// database and is connected to; anything else is an existing SQLite file,
// opened read-write (never created), WAL journal. Read-only: no statement
// of this connection can write, and the file's mode is not asked.
int db_init_db(DBENG engine, const char *path, DBHANDLE *db, const db_open_options &options = {});

// Why the last statement of db failed (a null db: why this thread's last
// open failed), for a tool that tells its operator in one line rather than a
// log. The kind is the same on both stores.
enum db_failure_kind {
  DB_FAIL_NONE = 0,
  DB_FAIL_BUSY,          // another writer held the lock past the busy time
  DB_FAIL_NOT_DATABASE,  // the file is no database of this engine
  DB_FAIL_READ_ONLY,     // a write on a read-only connection or file
  DB_FAIL_OTHER,
};
struct db_failure {
  db_failure_kind kind = DB_FAIL_NONE;
  std::string reason;  // the engine's words, one line, never a password
};
db_failure db_last_failure(DBHANDLE db);

// 1 when the path is a PostgreSQL connection URI.
int db_is_uri(const char *path);
// The store as log lines and messages name it: the path as given, a URI
// with its password (user:password@ or password=) replaced by "***".
std::string db_store_name(std::string_view path);
// text with every password the URI holds (as given and percent-decoded)
// replaced by "***": libpq's and the server's words may echo a part of a
// URI they could not read.
std::string db_hide_password(std::string_view uri, std::string text);
// 1 when the open store is a PostgreSQL database.
int db_is_postgres(DBHANDLE db);
// Runs a script of several statements (no bound values) in one
// transaction; on failure nothing of it stays and *problem says why.
int db_run_script(DBHANDLE db, const char *script, std::string *problem);

int db_exec_query(const char *sql, const char *error_text, DBHANDLE db, db_params params = {});
int db_open_table(const char *sql, const char *error_text, DBHANDLE db, db_params params = {});
int db_eof(DBHANDLE db);
int db_nextrec(DBHANDLE db);

// Column readers: names match in any letter case. 0 when the value is null
// or not readable as asked; a text is cut to size - 1 characters.
int db_getint(DBHANDLE db, const char *column, int32_t *out);
int db_getchar(DBHANDLE db, const char *column, char *out, size_t size);
int db_getdouble(DBHANDLE db, const char *column, double *out);
// The same for a key or a sum that may pass 32 bits, and for a text of
// any length (reports read these).
int db_getint64(DBHANDLE db, const char *column, int64_t *out);
int db_gettext(DBHANDLE db, const char *column, std::string *out);

// The same by position, counted from 0, for queries whose columns have
// no names of their own (sums, counts); a position past the last column
// raises as a missing name does.
int db_column_count(DBHANDLE db);
int db_getint64_at(DBHANDLE db, int column, int64_t *out);
int db_gettext_at(DBHANDLE db, int column, std::string *out);
int db_getdouble_at(DBHANDLE db, int column, double *out);

// The rows the last db_exec_query inserted, changed or deleted.
long long db_changes(DBHANDLE db);

// Runs an INSERT of one row, as db_exec_query does, and gives the key the
// store made for that very row in *key: SQLite's rowid of this
// connection's insert, PostgreSQL's "RETURNING key_column". Another
// connection's inserts in between cannot be taken for it, and the table
// is not read again. The sql must be a plain INSERT ... VALUES whose
// table's key_column is its self-numbering key, with no trailing
// RETURNING. 1 with the key, 0 failed (logged, *key 0). An open result
// set stays open.
int db_insert_key(const char *sql, const char *error_text, DBHANDLE db, const char *key_column,
                  db_params params, int64_t *key);

// 1 when the store has every named table (names in any letter case), 0
// with the first one missing in *missing, -1 when its tables cannot be
// read (logged).
int db_has_tables(DBHANDLE db, std::initializer_list<const char *> names, std::string *missing);

int db_close_table(DBHANDLE db);
void db_close_db(DBHANDLE *db);
void db_close_eng(DBENG *engine);

// Local date as YYYYMMDD and time of day as HHMMSS.
void db_datetime_int(int32_t *date, int32_t *time);

// A transaction around a batch of statements (one pass of the main loop).
// If a failure inside it makes the database roll it back (a full disk, an
// I/O error), the rest of the batch is refused without a log line each, so
// that the batch is either all in the store or not at all. db_commit: 1
// when everything since db_begin is stored; 0 when none of it is (logged).
int db_begin(DBHANDLE db);
// The same for a batch whose shared rows cannot wait on another such
// batch's in a circle (the monitor's passes write their counters last, in
// one order of table and key): on PostgreSQL such batches take no lock
// of their own and run side by side, beside the nightly maintenance too
// (which locks rows in the same order); db_begin (a tool's command) waits
// for the other tools' commands only. On SQLite it is db_begin.
int db_begin_shared(DBHANDLE db);
// Before an insert of a row that another monitor may insert at the same
// time (a site, a proxy, a user): in a batch of db_begin_shared on
// PostgreSQL, the batches that make such rows take turns, the first of
// them holding the turn to its end, so that they never wait on each
// other's inserts in a circle. 0 when the turn could not be taken
// (logged); the insert may run anyway. Elsewhere 1 at once.
int db_new_row_turn(DBHANDLE db);
int db_commit(DBHANDLE db);
// In a batch of db_begin_shared on PostgreSQL, db_exec_query only queues a
// write (1 once queued): the queue goes to the server with the batch's
// next read, or with its COMMIT, in one pipeline, one round trip. A
// statement the server refuses there is logged and lost alone: the others
// are sent again without it. 1 while writes are so queued; then a write
// cannot tell whether it changed a row, nor fail but for an injected
// failure or a lost batch.
int db_defers_writes(DBHANDLE db);
// A write for the end of such a batch: after every other statement of it,
// the writes of this function by order (texts compared as bytes; equal
// orders as queued). Two batches that make the same new rows so make them
// in one order and never wait on each other in a circle. Elsewhere (SQLite,
// outside a batch) it is db_exec_query.
int db_exec_last(const char *sql, const char *error_text, DBHANDLE db, std::string_view order,
                 db_params params = {});
// 1 when the store is a PostgreSQL database whose connection is lost (not
// reconnected yet); an SQLite file has none to lose.
int db_connection_lost(DBHANDLE db);
// Ends the batch with nothing of it stored (a tool whose command failed
// half-way).
void db_rollback(DBHANDLE db);
// 1 when the last db_commit that stored nothing may store everything if
// the batch is run again: on PostgreSQL a deadlock or serialization
// failure, which ends the transaction but not because of what it wrote.
int db_batch_retryable(DBHANDLE db);

// How an SQLite store writes (a PostgreSQL store has the server's own).
struct db_write_policy {
  // A batch is on disk when db_commit returns (one sync of the journal a
  // commit). false: the journal is synced at checkpoints only
  // (synchronous=NORMAL), and a power loss may take back the commits since
  // the last one, never a part of a commit. Statements outside a batch
  // are on disk with the next batch's sync either way.
  bool durable = true;
  // Journal pages after which a commit copies the journal into the
  // database. The journal never grows much past it (it is cut back to
  // this size when it restarts), and after a full disk it is emptied and
  // the size drops to a quarter of a megabyte for the rest of the
  // connection (see db.cpp).
  int checkpoint_pages = 1024;
};
// A connection opens with the defaults above.
void db_set_write_policy(DBHANDLE db, const db_write_policy &policy);
db_write_policy db_get_write_policy(DBHANDLE db);
// What an SQLite connection has written since it opened: commits of a
// write transaction, checkpoints, and the syncs those cost (a durable
// commit syncs the journal once; a checkpoint syncs journal and database).
struct db_write_counts {
  long long commits = 0;
  long long checkpoints = 0;
  long long syncs = 0;
};
db_write_counts db_write_stats(DBHANDLE db);

// How the statement cache has served this connection: statements found
// prepared, and statements prepared.
struct db_statement_counts {
  long long hits;
  long long prepares;
};
db_statement_counts db_statement_stats(DBHANDLE db);

// Test hook: the next `count` statements (exec or open) fail as if the
// database had refused them.
void db_fail_next(int count);
