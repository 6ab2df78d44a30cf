// The statement that selects a report's access rows (report_statement in
// reports.h), and opening it with its values.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "reports/reports.h"
#include "store/db.h"

// Its columns, in this order: the row's group keys (the second 0 where
// a report has one key), the verdict, the day and the time; named Key1,
// Key2, Violation, DateInt and TimeInt.
enum : int { COL_KEY1, COL_KEY2, COL_VIOLATION, COL_DATE, COL_TIME };

// How a report reads its rows: the statement, its values, and whether it
// reads the reports' counts (ReportCounts) with the accesses since.
struct counted_state {  // the row of ReportCounted the plan was made for
  int64_t last_id = 0, accesses = 0, first_date = 0, last_date = 0;
  bool operator==(const counted_state &) const = default;
};
struct report_plan {
  std::string sql;
  std::vector<db_value> values;
  bool counted = false;
  counted_state state;
  // A counted plan: which of its reads of the later accesses holds each
  // report's (reports of one date range share one).
  std::vector<int> later_of;
};
// use_counts false: the plan counts XRef alone, as it would on a store
// without counts.
int plan_report(DBHANDLE db, report_kind kind, const report_filter &filter, bool use_counts,
                report_plan *plan, std::string *error);
// 1 when the report may be read from the counts: no site, workstation or
// user filter, and not the blocked report.
int countable(const report_request &request);
// One statement for several countable reports: 1 with the plan, 0 when
// the store has no counts, -1 failed (*error).
int plan_counted(DBHANDLE db, const std::vector<report_request> &requests, report_plan *plan,
                 std::string *error);

// The columns of a counted plan's statement, in this order: which part of
// it the row is and which report (or read of later accesses) it is for,
// then eight numbers by part:
//   PART_STATE    ReportCounted as it is (LastId, Accesses), the XRef rows
//                 up to LastId counted now, FirstDate, LastDate
//   PART_COUNTS   a row of ReportCounts: Key1, Key2, Accesses, Blocked,
//                 FirstStamp, LastStamp
//   PART_LATER    an access after LastId: SiteId, WorkStationId, UserId,
//                 PageId, Violation, DateInt, TimeInt, and 1 when UserId > 0
enum : int { CC_PART, CC_REQ, CC_KEY1, CC_KEY2, CC_A, CC_B, CC_C, CC_D, CC_E, CC_F };
enum : int { PART_STATE = 0, PART_COUNTS = 1, PART_LATER = 2 };

// The most values a report statement binds: reports read together are
// planned in groups that stay within it.
constexpr size_t MAX_REPORT_VALUES = 40;

// Opens the result set of sql with these values bound (at most
// MAX_REPORT_VALUES).
int report_open_db(DBHANDLE db, const char *sql, const char *error_text,
                   const std::vector<db_value> &values);
