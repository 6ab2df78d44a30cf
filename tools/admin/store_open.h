// The tool's own connection to the store, beside a monitor that may be
// running: an SQLite file (WAL journal, a busy time-out of 5 s) or a
// PostgreSQL database named by a postgresql:// URI, both through the
// store's database library (store/db.h); every write one transaction.
// Statements bind every value they are given, and each runs unchanged on
// both stores.
#pragma once
#include <functional>
#include <string>
#include <vector>

#include "store/db.h"

struct admin_call;

// How long a locked store is waited for before the tool gives up.
constexpr int STORE_BUSY_MS = 5000;

struct admin_store {
  LOGHANDLE log = nullptr;  // /dev/null: the tool says why in its own line
  DBENG engine = nullptr;
  DBHANDLE db = nullptr;
  std::string name;   // as messages show it: a URI without its password
  db_failure last;    // why the last statement failed
  admin_store() = default;
  admin_store(const admin_store &) = delete;
  admin_store &operator=(const admin_store &) = delete;
  ~admin_store();
};

// Opens the store the call names (--store; else $VANTREL_STORE; else the
// registry's "Store", a postgresql:// URI; else the registry's "Path" and
// KWData.mdb) and checks that it is a Vantrel store. for_writing: a
// connection that may write (otherwise it cannot). On failure says why in
// one line and returns EXIT_FAILED; EXIT_DONE when open.
int open_store(const admin_call &call, bool for_writing, admin_store *store);

// 1 when the open store is a PostgreSQL database.
bool store_is_postgres(const admin_store &store);

// This monitor's name among the monitors sharing a PostgreSQL store, as
// the monitor takes it: the registry's "Sensor", else the host name.
std::string monitor_sensor();

// Keeps why the store's last statement (or its open) failed, for
// store_failure.
void keep_store_failure(admin_store &store);

// A failed statement's line for the operator: a locked store says so.
std::string store_failure(const admin_store &store, const std::string &what);

// One write transaction (on SQLite BEGIN IMMEDIATE, so a locked store is
// waited for at its start, not half-way; on PostgreSQL the store's write
// turn, waited for as long). Rolled back unless commit() succeeds.
struct write_transaction {
  admin_store &store;
  bool open = false;
  explicit write_transaction(admin_store &s) : store(s) {}
  ~write_transaction();
  int begin();   // 1 begun, 0 not (the store's error stays for store_failure)
  int commit();  // 1 stored
};

// The current row of a query, read by position (from 0) or by column name
// (any letter case). A null reads as 0 or an empty text; a text comes
// exactly as stored (bytes that are not UTF-8 included, on SQLite).
class store_row {
 public:
  explicit store_row(DBHANDLE db) : db_(db) {}
  long long integer(int column) const;
  double real(int column) const;
  std::string text(int column) const;
  long long integer(const char *column) const;
  double real(const char *column) const;
  std::string text(const char *column) const;

 private:
  DBHANDLE db_;
};

// Runs a statement with its values bound in order; 1 done (with the rows
// it changed in *changes), 0 failed.
int sql_run(admin_store &store, const char *sql, db_params values, int *changes = nullptr);
// Runs a query and hands each row to take; 1 done, 0 failed.
int sql_rows(admin_store &store, const char *sql, db_params values,
             const std::function<void(const store_row &)> &take);
// One integer from a query (the first column of its first row); fallback
// without a row. 1 done, 0 failed. Also for INSERT ... RETURNING a key.
int sql_int(admin_store &store, const char *sql, db_params values, long long fallback,
            long long *out);

// Today as YYYYMMDD and the time of day as HHMMSS, as the monitor writes them.
void today_and_now(int *date, int *time);
