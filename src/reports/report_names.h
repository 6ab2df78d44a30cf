// The names of a report's rows, from the rows its keys name.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "reports/reports.h"
#include "store/db.h"

// Fills the names of rows (their id set as the report gives it). For the
// blocked report, workstation_ids holds each row's workstation. 1 done,
// 0 with *error saying which lookup failed (the statement's failure is
// logged by the library).
int name_rows_db(DBHANDLE db, report_kind kind, const std::vector<int64_t> &workstation_ids,
                 std::vector<report_row> *rows, std::string *error);
