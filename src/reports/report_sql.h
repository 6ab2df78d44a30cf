// The statement that selects a report's access rows, shared by running a
// report and explaining its plan.
#pragma once
#include <sqlite3.h>

#include <string>
#include <vector>

#include "store/db.h"

#include "reports/reports.h"

// Its columns, in this order: the row's group keys (the second 0 where
// a report has one key), the verdict, the day and the time.
enum : int { COL_KEY1, COL_KEY2, COL_VIOLATION, COL_DATE, COL_TIME };

// Makes the statement, with prefix before it ("EXPLAIN QUERY PLAN " or
// nothing), and binds the filter's values: 1 with the statement in *out
// (the caller finalizes it), 0 with SQLite's reason in *error. A date
// range may cost two counts of index entries first, to choose how the
// range is read.
int prepare_report(sqlite3 *db, report_kind kind, const report_filter &filter, const char *prefix,
                   sqlite3_stmt **out, std::string *error);

// The same statement for the store's database library, on either store,
// with its values in marker order in *values (they refer to filter's
// texts); columns Key1, Key2, Violation, DateInt, TimeInt.
std::string report_statement_db(report_kind kind, const report_filter &filter,
                                std::vector<db_value> *values);
// Opens the result set of sql with these values bound (at most five).
int report_open_db(DBHANDLE db, const char *sql, const char *error_text,
                   const std::vector<db_value> &values);
