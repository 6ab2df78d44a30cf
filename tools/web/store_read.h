// Read-only access to the store, an SQLite file or a PostgreSQL database
// named by a postgresql:// URI, through the store's database library
// (store/db.h). Every statement binds its values; a store locked by a
// writer ends a statement after the busy time-out with STORE_BUSY instead
// of a wait without end.
//
// Threads: the server answers requests on several threads. A store_conn is
// opened by one request (or one live feed) and used by that thread alone,
// so no connection, and no result set, is ever shared; opening is done
// one at a time (the library keeps why the last open failed in one place).
#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "store/db.h"

enum store_status {
  STORE_OK = 0,
  STORE_BUSY = 1,     // locked by a writer past the busy time-out
  STORE_MISSING = 2,  // no file, not readable, or no connection to the database
  STORE_FAILED = 3,   // anything else (not a Vantrel store, a damaged file)
};

struct store_conn {
  DBHANDLE db = nullptr;
  std::string name;   // as messages show it: a URI without its password
  std::string error;  // what the last failure said, for the operator; never a password
  store_conn() = default;
  ~store_conn();
  store_conn(const store_conn &) = delete;
  store_conn &operator=(const store_conn &) = delete;
};

// The store as every message, page and log line names it: a file's path
// as given, a URI with its password replaced by "***".
std::string store_name(const std::string &path);

// Opens path read-only (a file is never created) with the busy time-out.
int store_open(const std::string &path, int busy_ms, store_conn &out);

// One result row; columns counted from 0. A NULL reads as 0 or "".
struct store_row {
  DBHANDLE db;
  int64_t num(int col) const;
  std::string text(int col) const;
};

// Runs one statement with its bound values (in the order of its '?'
// markers: a text, compared with texts, or an integer, bound as one),
// calling row for every row; row must not use the store itself, whose
// one result set is open meanwhile.
int store_query(store_conn &c, const char *sql, db_params binds,
                const std::function<void(const store_row &)> &row);

// One integer (the first column of the first row); fallback without a row.
int store_query_int(store_conn &c, const char *sql, db_params binds, int64_t *out,
                    int64_t fallback = 0);

// The status of the statement that just failed on c outside these
// functions (a shared report), with c.error saying why.
int store_failed(store_conn &c);

// Opens the store and checks that it has the tables the pages read: 1,
// or 0 with *problem in one line (naming the store as store_name does).
int store_check(const std::string &path, int busy_ms, std::string *problem);
