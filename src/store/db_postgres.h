// The PostgreSQL side of the database library, behind db.cpp's functions,
// and what the two sides share. Not for use outside src/store.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

#include "store/db.h"

// Shared with the SQLite side (db.cpp).
void db_log_failure(LOGHANDLE log, const char *error_text, const std::string &reason,
                    const char *sql);
bool db_take_injected_failure();
bool db_text_as_int64(const char *text, long long *out);
bool db_text_as_double(const char *text, double *out);
size_t db_utf8_cut(const unsigned char *text, size_t len);

struct pg_database;

// Keeps why the last open failed, for db_last_failure.
void db_note_open_failure(db_failure_kind kind, const std::string &reason);

// Logs why it failed under the store's name (never its password).
pg_database *pg_open(const char *uri, LOGHANDLE log, const db_open_options &options);
void pg_close(pg_database *pg);

int pg_exec_query(pg_database *pg, const char *sql, const char *error_text, db_params params);
int pg_exec_last(pg_database *pg, const char *sql, const char *error_text, std::string_view order,
                 db_params params);
int pg_defers_writes(pg_database *pg);
int pg_connection_lost(pg_database *pg);
int pg_open_table(pg_database *pg, const char *sql, const char *error_text, db_params params);
int pg_insert_key(pg_database *pg, const char *sql, const char *error_text,
                  const char *key_column, db_params params, int64_t *key);
int pg_eof(pg_database *pg);
int pg_nextrec(pg_database *pg);
int pg_getint(pg_database *pg, const char *column, int32_t *out);
int pg_getchar(pg_database *pg, const char *column, char *out, size_t size);
int pg_getdouble(pg_database *pg, const char *column, double *out);
int pg_getint64(pg_database *pg, const char *column, int64_t *out);
int pg_gettext(pg_database *pg, const char *column, std::string *out);
int pg_close_table(pg_database *pg);
int pg_column_count(pg_database *pg);
int pg_getint64_at(pg_database *pg, int column, int64_t *out);
int pg_gettext_at(pg_database *pg, int column, std::string *out);
int pg_getdouble_at(pg_database *pg, int column, double *out);
long long pg_changes(pg_database *pg);
db_failure pg_last_failure(pg_database *pg);
void pg_rollback(pg_database *pg);
int pg_begin(pg_database *pg, bool shared);
int pg_new_row_turn(pg_database *pg);
int pg_commit(pg_database *pg);
// 1 when the last batch was lost to a deadlock or a serialization failure.
int pg_batch_retryable(pg_database *pg);
db_statement_counts pg_statement_stats(pg_database *pg);
int pg_run_script(pg_database *pg, const char *script, std::string *problem);

// A bound text as the server takes it: UTF-8 as it is; a byte that is no
// part of a UTF-8 sequence becomes the Latin-1 character of its value.
std::string pg_text_value(std::string_view text);

// '?' markers outside quoted texts, quoted names and comments turned into
// $1..$n; *markers is n.
std::string pg_numbered_markers(const char *sql, size_t len, int *markers);
