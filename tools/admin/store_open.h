// The tool's own connection to the store, beside a monitor that may be
// running: WAL journal, a busy time-out of 5 s, every write one
// transaction. Statements bind every value they are given.
#pragma once
#include <sqlite3.h>

#include <functional>
#include <string>

#include "store/db.h"  // db_value, db_params

struct admin_call;

// How long a locked store is waited for before the tool gives up.
constexpr int STORE_BUSY_MS = 5000;

struct admin_store {
  sqlite3 *db = nullptr;
  std::string path;
  int last_code = SQLITE_OK;  // of the last failed statement
  std::string last_error;
  admin_store() = default;
  admin_store(const admin_store &) = delete;
  admin_store &operator=(const admin_store &) = delete;
  ~admin_store();
};

// Opens the store the call names (--store, else the registry's "Path" and
// KWData.mdb) and checks that it is a Vantrel store. On failure says why
// in one line and returns EXIT_FAILED; EXIT_DONE when open.
int open_store(const admin_call &call, bool for_writing, admin_store *store);

// A failed statement's line for the operator: a locked store says so.
std::string store_failure(const admin_store &store, const std::string &what);

// One write transaction (BEGIN IMMEDIATE, so a locked store is waited for
// at its start, not half-way). Rolled back unless commit() succeeds.
struct write_transaction {
  admin_store &store;
  bool open = false;
  explicit write_transaction(admin_store &s) : store(s) {}
  ~write_transaction();
  int begin();   // 1 begun, 0 not (the store's error stays for store_failure)
  int commit();  // 1 stored
};

// Runs a statement with its values bound in order; 1 done (with the rows
// it changed in *changes), 0 failed.
int sql_run(admin_store &store, const char *sql, db_params values, int *changes = nullptr);
// Runs a query and hands each row to take; 1 done, 0 failed.
int sql_rows(admin_store &store, const char *sql, db_params values,
             const std::function<void(sqlite3_stmt *)> &take);
// One integer from a query; fallback without a row. 1 done, 0 failed.
int sql_int(admin_store &store, const char *sql, db_params values, long long fallback,
            long long *out);

// A text column exactly as stored (bytes that are not UTF-8 included).
std::string column_text(sqlite3_stmt *st, int column);

// Today as YYYYMMDD and the time of day as HHMMSS, as the monitor writes them.
void today_and_now(int *date, int *time);
