// Read-only access to the store. Every statement binds its values; a
// locked or busy store ends a statement after the busy time-out with
// STORE_BUSY instead of a wait without end.
#pragma once
#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <variant>

enum store_status {
  STORE_OK = 0,
  STORE_BUSY = 1,     // locked by a writer past the busy time-out
  STORE_MISSING = 2,  // no file, or not readable
  STORE_FAILED = 3,   // anything else (not a Vantrel store, a damaged file)
};

struct store_conn {
  sqlite3 *db = nullptr;
  std::string error;  // what the last failure said
  store_conn() = default;
  ~store_conn();
  store_conn(const store_conn &) = delete;
  store_conn &operator=(const store_conn &) = delete;
};

// Opens path read-only (never created) with the busy time-out.
int store_open(const std::string &path, int busy_ms, store_conn &out);

using store_value = std::variant<int64_t, std::string>;

// One result row; columns counted from 0. A NULL reads as 0 or "".
struct store_row {
  sqlite3_stmt *st;
  int64_t num(int col) const;
  std::string text(int col) const;
};

// Runs one statement with its bound values, calling row for every row.
int store_query(store_conn &c, const char *sql, std::initializer_list<store_value> binds,
                const std::function<void(const store_row &)> &row);

// One integer (the first column of the first row); fallback without a row.
int store_query_int(store_conn &c, const char *sql, std::initializer_list<store_value> binds,
                    int64_t *out, int64_t fallback = 0);
