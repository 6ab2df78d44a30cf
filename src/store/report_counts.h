// The reports' counts (ReportCounts and ReportCounted in db/schema.sql):
// what each report would count of the access rows, per day and over all
// the days, made anew by the daily cleanup; and the start-up step that
// gives a store made by an older init-db the tables and indexes it lacks.
#pragma once

#include "store/db.h"

// ReportCounts.Report: which report's rows, by day (DateInt the day)...
enum report_counts_code : int {
  COUNTS_SITES = 1,
  COUNTS_WORKSTATIONS = 2,
  COUNTS_USERS = 3,
  COUNTS_PAGES = 4,
  COUNTS_DAYS = 6,
  COUNTS_HOURS = 7,
  // ...and the first four over every day counted (DateInt 0): code + this.
  COUNTS_ALL_DAYS = 10,
};

// Makes the counts anew from every XRef row there is, in one transaction:
// either the new counts are there or the old ones stay. For the daily
// cleanup, which runs while no access of any monitor is being written
// (on PostgreSQL it holds the store's write turn alone), so that no row
// with a lower ID can be committed after them. 1 done, 0 failed (logged
// by the library).
int report_counts_rebuild(DBHANDLE db);

// The tables and indexes added to the schema since the first stores were
// made, each made where it is missing (the statement of db/schema.sql, in
// the store's own form) with one line in log: what was added and why.
// 1 when the store has them all afterwards; 0 when one could not be made
// (logged), the reports being the same without it, only slower (and the
// host names neither kept nor blocked by name without theirs).
int store_add_missing(DBHANDLE db, LOGHANDLE log);
