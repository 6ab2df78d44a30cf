// The statement behind every report: the access rows the filter selects,
// a few columns each, read in the order the store holds them; the
// counting is done as they come (report_run.cpp). Grouping in SQL would
// sort every row, or fetch each one through a narrow index in key order;
// a report of 1.6 million rows takes seconds either way, and indexes wide
// enough to avoid both would slow down the monitor's insert of every
// access.
//
// The filters are fixed fragments whose values are bound. A date range is
// the one choice made from the data: a range that holds a small share of
// the accesses is read through the day index (its rows lie together, in
// the order they were recorded), a wide one by reading the whole table
// and passing over the other days. Two counts of index entries tell which.
#include "reports/report_sql.h"

#include <cstdint>
#include <limits>
#include <string>

namespace {

// Below this share of all accesses a date range is read through the day
// index: a row fetched through an index costs about three times a row of
// a plain scan.
constexpr int64_t DAY_INDEX_SHARE = 3;

enum class date_plan {
  none,     // no date filter
  by_day,   // through the day index (both bounds given, so the planner takes it)
  in_scan,  // the day terms written so that no index is used for them
};

bool has_group_filter(const report_filter &f) {
  return !f.site.empty() || !f.workstation.empty() || !f.user.empty();
}

int32_t from_or_first(const report_filter &f) {
  return f.from_date ? f.from_date : std::numeric_limits<int32_t>::min();
}
int32_t to_or_last(const report_filter &f) {
  return f.to_date ? f.to_date : std::numeric_limits<int32_t>::max();
}

struct statement {
  sqlite3_stmt *st = nullptr;
  ~statement() { sqlite3_finalize(st); }
};

int count_rows(sqlite3 *db, const char *sql, const report_filter *range, int64_t *out,
               std::string *error) {
  statement s;
  if (sqlite3_prepare_v2(db, sql, -1, &s.st, nullptr) != SQLITE_OK) {
    *error = sqlite3_errmsg(db);
    return 0;
  }
  if (range) {
    sqlite3_bind_int64(s.st, 1, from_or_first(*range));
    sqlite3_bind_int64(s.st, 2, to_or_last(*range));
  }
  if (sqlite3_step(s.st) != SQLITE_ROW) {
    *error = sqlite3_errmsg(db);
    return 0;
  }
  *out = sqlite3_column_int64(s.st, 0);
  return 1;
}

int choose_date_plan(sqlite3 *db, const report_filter &f, date_plan *plan, std::string *error) {
  *plan = date_plan::none;
  if (!f.from_date && !f.to_date) return 1;
  // A site, workstation or user selects its few rows through its own
  // index; the days are then checked on those rows.
  if (has_group_filter(f)) {
    *plan = date_plan::in_scan;
    return 1;
  }
  int64_t in_range = 0, all = 0;
  if (!count_rows(db, "SELECT COUNT(*) FROM XRef WHERE DateInt >= ? AND DateInt <= ?", &f,
                  &in_range, error) ||
      !count_rows(db, "SELECT COUNT(*) FROM XRef", nullptr, &all, error))
    return 0;
  *plan = in_range * DAY_INDEX_SHARE < all ? date_plan::by_day : date_plan::in_scan;
  return 1;
}

// The group keys a report counts by, named for readers that go by name.
const char *keys_of(report_kind kind) {
  switch (kind) {
    case report_kind::sites:
      return "x.SiteId AS Key1, 0 AS Key2";
    case report_kind::workstations:
      return "x.WorkStationId AS Key1, 0 AS Key2";
    case report_kind::users:
      return "x.UserId AS Key1, 0 AS Key2";
    case report_kind::pages:
      return "x.PageId AS Key1, 0 AS Key2";
    case report_kind::blocked:
      return "x.WorkStationId AS Key1, x.SiteId AS Key2";
    case report_kind::days:
    case report_kind::hours:
      break;  // the day and the time are read anyway
  }
  return "0 AS Key1, 0 AS Key2";
}

std::string statement_text(report_kind kind, const report_filter &f, date_plan plan) {
  std::string sql = std::string("SELECT ") + keys_of(kind) +
                    ", x.Violation, x.DateInt, x.TimeInt FROM XRef x";
  const char *joiner = " WHERE ";
  auto add = [&](const char *condition) {
    sql += joiner;
    sql += condition;
    joiner = " AND ";
  };
  if (plan == date_plan::by_day) {
    add("x.DateInt >= ? AND x.DateInt <= ?");
  } else if (plan == date_plan::in_scan) {
    // The unary plus keeps the planner off the day index for these terms.
    if (f.from_date) add("+x.DateInt >= ?");
    if (f.to_date) add("+x.DateInt <= ?");
  }
  // The site, workstation and user by the keys their natural keys select.
  if (!f.site.empty()) add("x.SiteId IN (SELECT SiteId FROM Sites WHERE SiteAddress = ?)");
  if (!f.workstation.empty())
    add("x.WorkStationId IN (SELECT WorkstationId FROM Workstations WHERE "
        "WorkstationAddress = ?)");
  if (!f.user.empty()) add("x.UserId IN (SELECT UserId FROM Users WHERE Name = ?)");
  // Not through the user index: most accesses have a user.
  if (kind == report_kind::users) add("+x.UserId > 0");
  if (kind == report_kind::blocked) add("x.Violation = 1");
  return sql;
}

// Binds in the order statement_text appended the markers.
int bind_values(sqlite3_stmt *st, const report_filter &f, date_plan plan) {
  int index = 1;
  int rc = SQLITE_OK;
  auto text = [&](const std::string &value) {
    if (rc == SQLITE_OK)
      rc = sqlite3_bind_text64(st, index++, value.data(), value.size(), SQLITE_TRANSIENT,
                               SQLITE_UTF8);
  };
  auto number = [&](long long value) {
    if (rc == SQLITE_OK) rc = sqlite3_bind_int64(st, index++, value);
  };
  if (plan == date_plan::by_day) {
    number(from_or_first(f));
    number(to_or_last(f));
  } else if (plan == date_plan::in_scan) {
    if (f.from_date) number(f.from_date);
    if (f.to_date) number(f.to_date);
  }
  if (!f.site.empty()) text(f.site);
  if (!f.workstation.empty()) text(f.workstation);
  if (!f.user.empty()) text(f.user);
  return rc;
}

}  // namespace

std::string report_statement_db(report_kind kind, const report_filter &filter,
                                std::vector<db_value> *values) {
  // The server plans the date range from its own statistics: both bounds
  // through the day index unless a site, workstation or user selects the
  // rows.
  const date_plan plan = !filter.from_date && !filter.to_date ? date_plan::none
                         : has_group_filter(filter)           ? date_plan::in_scan
                                                              : date_plan::by_day;
  values->clear();
  if (plan == date_plan::by_day) {
    values->emplace_back(static_cast<long long>(from_or_first(filter)));
    values->emplace_back(static_cast<long long>(to_or_last(filter)));
  } else if (plan == date_plan::in_scan) {
    if (filter.from_date) values->emplace_back(static_cast<long long>(filter.from_date));
    if (filter.to_date) values->emplace_back(static_cast<long long>(filter.to_date));
  }
  if (!filter.site.empty()) values->emplace_back(filter.site);
  if (!filter.workstation.empty()) values->emplace_back(filter.workstation);
  if (!filter.user.empty()) values->emplace_back(filter.user);
  return statement_text(kind, filter, plan);
}

int prepare_report(sqlite3 *db, report_kind kind, const report_filter &filter, const char *prefix,
                   sqlite3_stmt **out, std::string *error) {
  *out = nullptr;
  date_plan plan = date_plan::none;
  if (!choose_date_plan(db, filter, &plan, error)) return 0;
  const std::string sql = std::string(prefix ? prefix : "") + statement_text(kind, filter, plan);
  statement s;
  if (sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &s.st, nullptr) !=
          SQLITE_OK ||
      bind_values(s.st, filter, plan) != SQLITE_OK) {
    *error = sqlite3_errmsg(db);
    return 0;
  }
  *out = s.st;
  s.st = nullptr;
  return 1;
}

int report_open_db(DBHANDLE db, const char *sql, const char *error_text,
                   const std::vector<db_value> &v) {
  // The library binds an initializer list; a report has at most five values.
  switch (v.size()) {
    case 0:
      return db_open_table(sql, error_text, db);
    case 1:
      return db_open_table(sql, error_text, db, {v[0]});
    case 2:
      return db_open_table(sql, error_text, db, {v[0], v[1]});
    case 3:
      return db_open_table(sql, error_text, db, {v[0], v[1], v[2]});
    case 4:
      return db_open_table(sql, error_text, db, {v[0], v[1], v[2], v[3]});
    case 5:
      return db_open_table(sql, error_text, db, {v[0], v[1], v[2], v[3], v[4]});
  }
  return 0;
}
