// Statements straight to SQLite for the benchmarks' floors and fills: any
// failure ends the benchmark with the statement and SQLite's message, as a
// figure measured on a half-made store would mislead.
#pragma once
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <initializer_list>

inline void direct_exec(sqlite3 *db, const char *sql, const char *who) {
  char *err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    std::fprintf(stderr, "%s: %s in %s\n", who, err ? err : "?", sql);
    std::exit(1);
  }
}

inline sqlite3_stmt *direct_prepare(sqlite3 *db, const char *sql, const char *who) {
  sqlite3_stmt *st = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "%s: %s in %s\n", who, sqlite3_errmsg(db), sql);
    std::exit(1);
  }
  return st;
}

inline void direct_step_done(sqlite3 *db, sqlite3_stmt *st, const char *who) {
  if (sqlite3_step(st) != SQLITE_DONE) {
    std::fprintf(stderr, "%s: %s\n", who, sqlite3_errmsg(db));
    std::exit(1);
  }
}

// Binds numbers to a statement's markers from the first on.
inline void direct_bind_ints(sqlite3_stmt *st, std::initializer_list<int> values) {
  int i = 1;
  for (int v : values) sqlite3_bind_int(st, i++, v);
}
