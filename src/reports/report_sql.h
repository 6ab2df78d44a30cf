// The statement that selects a report's access rows (report_statement in
// reports.h), and opening it with its values.
#pragma once
#include <string>
#include <vector>

#include "reports/reports.h"
#include "store/db.h"

// Its columns, in this order: the row's group keys (the second 0 where
// a report has one key), the verdict, the day and the time; named Key1,
// Key2, Violation, DateInt and TimeInt.
enum : int { COL_KEY1, COL_KEY2, COL_VIOLATION, COL_DATE, COL_TIME };

// Opens the result set of sql with these values bound (at most five).
int report_open_db(DBHANDLE db, const char *sql, const char *error_text,
                   const std::vector<db_value> &values);
