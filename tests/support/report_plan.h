// The query plan SQLite chooses for a report, for the reports' tests and
// their benchmark: asked of SQLite itself, beside the database library.
#pragma once
#include <sqlite3.h>

#include <string>
#include <utility>
#include <vector>

#include "reports/reports.h"
#include "store/db.h"

// The query plan SQLite chooses for the statement run_report_db reads the
// report's rows with, one line a step, indented by depth ("SCAN x USING
// COVERING INDEX XRef_SiteId"): 1 done, 0 with *error.
inline int explain_report(DBHANDLE db, sqlite3 *file, report_kind kind, const report_filter &filter,
                          std::vector<std::string> *plan, std::string *error) {
  plan->clear();
  std::string sql;
  std::vector<db_value> values;
  if (!report_statement(db, kind, filter, &sql, &values, error)) return 0;
  sql = "EXPLAIN QUERY PLAN " + sql;
  sqlite3_stmt *st = nullptr;
  if (sqlite3_prepare_v2(file, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    *error = sqlite3_errmsg(file);
    return 0;
  }
  int index = 1;
  for (const db_value &v : values) {
    if (v.kind == db_value::TEXT)
      sqlite3_bind_text64(st, index++, v.text.data(), v.text.size(), SQLITE_TRANSIENT,
                          SQLITE_UTF8);
    else
      sqlite3_bind_int64(st, index++, v.number);
  }
  // Columns: id, parent, notused, detail. A step's depth is how many
  // parents lead up to the top.
  std::vector<std::pair<int, int>> depth_of;  // (id, depth)
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    const int id = sqlite3_column_int(st, 0);
    const int parent = sqlite3_column_int(st, 1);
    int depth = 0;
    for (const auto &[known, d] : depth_of)
      if (known == parent) depth = d + 1;
    depth_of.emplace_back(id, depth);
    const auto *detail = reinterpret_cast<const char *>(sqlite3_column_text(st, 3));
    plan->push_back(std::string(static_cast<size_t>(depth) * 2, ' ') + (detail ? detail : ""));
  }
  if (rc != SQLITE_DONE) *error = sqlite3_errmsg(file);
  sqlite3_finalize(st);
  return rc == SQLITE_DONE;
}
