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
// and passing over the other days. On an SQLite file two counts of index
// entries tell which; a PostgreSQL server chooses from its own statistics.
// Every statement runs through the store's database library, so on either
// store.
//
// A report without a site, workstation or user filter (but the blocked
// report, which reads its own index) reads the reports' counts instead
// (ReportCounts, made by the daily cleanup): the rows of the days asked,
// or those over all the days when the range holds every day counted, and
// the accesses recorded since from XRef through its key. One statement
// reads them, with the row of ReportCounted as it is and a count of the
// XRef rows it covers, so that all of it is of one moment: where that row
// changed since the plan was made, or XRef no longer holds what was
// counted, the runner counts XRef itself.
#include "reports/report_sql.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include "store/report_counts.h"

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

// A count of XRef rows, with the range's two values when given.
int count_rows(DBHANDLE db, const char *sql, const report_filter *range, int64_t *out,
               std::string *error) {
  const char *const failed = "Select failed @report range";
  const int opened =
      range ? db_open_table(sql, failed, db,
                            {static_cast<long long>(from_or_first(*range)),
                             static_cast<long long>(to_or_last(*range))})
            : db_open_table(sql, failed, db);
  *out = 0;
  const bool ok = opened && !db_eof(db) && db_getint64_at(db, 0, out);
  db_close_table(db);
  if (!ok) *error = "the store refused a count of the report's date range";
  return ok ? 1 : 0;
}

int choose_date_plan(DBHANDLE db, const report_filter &f, date_plan *plan, std::string *error) {
  *plan = date_plan::none;
  if (!f.from_date && !f.to_date) return 1;
  // A site, workstation or user selects its few rows through its own
  // index; the days are then checked on those rows.
  if (has_group_filter(f)) {
    *plan = date_plan::in_scan;
    return 1;
  }
  // The server plans the range from its own statistics: both bounds, so
  // that it may take the day index.
  if (db_is_postgres(db)) {
    *plan = date_plan::by_day;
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
    case report_kind::hosts:
      return "x.HostId AS Key1, 0 AS Key2";
    case report_kind::days:
    case report_kind::hours:
      break;  // the day and the time are read anyway
  }
  return "0 AS Key1, 0 AS Key2";
}

std::string statement_text(report_kind kind, const report_filter &f, date_plan plan) {
  // The blocked report's rows all have Violation 1: the constant lets it
  // read the index of blocked accesses alone (XRef_Blocked), which holds
  // every other column it reads.
  std::string sql = std::string("SELECT ") + keys_of(kind) +
                    (kind == report_kind::blocked ? ", 1 AS Violation" : ", x.Violation") +
                    ", x.DateInt, x.TimeInt FROM XRef x";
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
  // No index on the host: the accesses without one are passed over in the
  // scan.
  if (kind == report_kind::hosts) add("x.HostId > 0");
  return sql;
}

int report_statement_xref(DBHANDLE db, report_kind kind, const report_filter &filter,
                          std::string *sql, std::vector<db_value> *values, std::string *error);

// The code of ReportCounts rows a report with no group filter reads; 0
// for the blocked report and the hosts report, which have none (the
// hosts report reads XRef, a few columns a row).
int counts_code(report_kind kind) {
  switch (kind) {
    case report_kind::sites:
      return COUNTS_SITES;
    case report_kind::workstations:
      return COUNTS_WORKSTATIONS;
    case report_kind::users:
      return COUNTS_USERS;
    case report_kind::pages:
      return COUNTS_PAGES;
    case report_kind::days:
      return COUNTS_DAYS;
    case report_kind::hours:
      return COUNTS_HOURS;
    case report_kind::blocked:
    case report_kind::hosts:
      break;
  }
  return 0;
}

// The row of ReportCounted: 1 with it, 0 when the store has no counts (no
// table, or not one row), -1 when it could not be read.
int read_counted_state(DBHANDLE db, counted_state *state, std::string *error) {
  std::string missing;
  const int has = db_has_tables(db, {"ReportCounted", "ReportCounts"}, &missing);
  if (has < 0) {
    *error = "the store refused a look at its tables";
    return -1;
  }
  if (has == 0) return 0;
  if (!db_open_table("SELECT LastId, Accesses, FirstDate, LastDate FROM ReportCounted",
                     "Select failed @report counts", db)) {
    db_close_table(db);
    *error = "the store refused a query for the report counts";
    return -1;
  }
  int rows = 0;
  for (; !db_eof(db); db_nextrec(db)) {
    if (++rows > 1) break;
    db_getint64_at(db, 0, &state->last_id);
    db_getint64_at(db, 1, &state->accesses);
    db_getint64_at(db, 2, &state->first_date);
    db_getint64_at(db, 3, &state->last_date);
  }
  db_close_table(db);
  return rows == 1 ? 1 : 0;
}

// A range of more counted days than this is summed by key in SQL: its
// per-day rows would be several times the report's.
constexpr int64_t DAYS_HANDED_OVER = 4;

// The days from the first date to the last (YYYYMMDD), both counted; 0
// when the last is before the first.
int64_t days_between(int64_t first, int64_t last) {
  if (last < first) return 0;
  using namespace std::chrono;
  auto date_of = [](int64_t d) {
    return year_month_day{year{static_cast<int>(d / 10000)},
                          month{static_cast<unsigned>(d / 100 % 100)},
                          day{static_cast<unsigned>(d % 100)}};
  };
  const year_month_day a = date_of(first), b = date_of(last);
  // A date the calendar does not know counts by its number alone.
  if (first < 0 || last > 99991231 || !a.ok() || !b.ok()) return last - first + 1;
  return (sys_days{b} - sys_days{a}).count() + 1;
}

// The counts and the later accesses of several reports, in one statement.
// The later accesses are read once for every date range the reports ask,
// with every key a report counts by; the runner hands each report its own.
void counted_statement(const std::vector<report_request> &requests, const counted_state &state,
                       report_plan *plan) {
  std::string sql =
      "SELECT 0 AS Part, 0 AS Req, c.LastId AS Key1, c.Accesses AS Key2, "
      "(SELECT COUNT(*) FROM XRef) - (SELECT COUNT(*) FROM XRef t WHERE t.ID > c.LastId) AS A, "
      "c.FirstDate AS B, c.LastDate AS C, 0 AS D, 0 AS E, 0 AS F FROM ReportCounted c";
  auto value = [plan](int64_t v) { plan->values.emplace_back(static_cast<long long>(v)); };
  std::vector<std::pair<int32_t, int32_t>> ranges;  // the later accesses' date ranges
  for (size_t i = 0; i < requests.size(); ++i) {
    const report_kind kind = requests[i].kind;
    const report_filter &f = requests[i].filter;
    const bool keyed = kind != report_kind::days && kind != report_kind::hours;
    const int64_t from = from_or_first(f), to = to_or_last(f);
    // Every day counted is in the range: the rows over all the days.
    const bool all_days = keyed && from <= state.first_date && to >= state.last_date;
    if (all_days) {
      sql += " UNION ALL SELECT 1, ?, r.Key1, r.Key2, r.Accesses, r.Blocked, r.FirstStamp, "
             "r.LastStamp, 0, 0 FROM ReportCounts r WHERE r.Report = ?";
      value(static_cast<int64_t>(i));
      value(counts_code(kind) + COUNTS_ALL_DAYS);
    } else if (keyed && days_between(std::max(from, state.first_date),
                                     std::min(to, state.last_date)) > DAYS_HANDED_OVER) {
      // Summed by key as the key index gives them (the unary plus keeps
      // the planner off the day index): one row a key instead of one a
      // key and day.
      sql += " UNION ALL SELECT 1, ?, r.Key1, r.Key2, SUM(r.Accesses), SUM(r.Blocked), "
             "MIN(r.FirstStamp), MAX(r.LastStamp), 0, 0 FROM ReportCounts r WHERE r.Report = ? "
             "AND +r.DateInt >= ? AND +r.DateInt <= ? GROUP BY r.Key1, r.Key2";
      value(static_cast<int64_t>(i));
      value(counts_code(kind));
      value(from);
      value(to);
    } else {
      sql += " UNION ALL SELECT 1, ?, r.Key1, r.Key2, r.Accesses, r.Blocked, r.FirstStamp, "
             "r.LastStamp, 0, 0 FROM ReportCounts r WHERE r.Report = ? AND r.DateInt >= ? AND "
             "r.DateInt <= ?";
      value(static_cast<int64_t>(i));
      value(counts_code(kind));
      value(from);
      value(to);
    }
    const std::pair<int32_t, int32_t> range{f.from_date, f.to_date};
    size_t g = 0;
    while (g < ranges.size() && ranges[g] != range) ++g;
    if (g == ranges.size()) ranges.push_back(range);
    plan->later_of.push_back(static_cast<int>(g));
  }
  for (size_t g = 0; g < ranges.size(); ++g) {
    // Read by the key: the unary plus keeps the planner off the day index.
    sql += " UNION ALL SELECT 2, ?, x.SiteId, x.WorkStationId, x.UserId, x.PageId, x.Violation, "
           "x.DateInt, x.TimeInt, CASE WHEN x.UserId > 0 THEN 1 ELSE 0 END FROM XRef x "
           "WHERE x.ID > (SELECT LastId FROM ReportCounted)";
    value(static_cast<int64_t>(g));
    if (ranges[g].first) {
      sql += " AND +x.DateInt >= ?";
      value(ranges[g].first);
    }
    if (ranges[g].second) {
      sql += " AND +x.DateInt <= ?";
      value(ranges[g].second);
    }
  }
  plan->sql = std::move(sql);
  plan->counted = true;
  plan->state = state;
}

}  // namespace

int countable(const report_request &request) {
  return counts_code(request.kind) && !has_group_filter(request.filter) ? 1 : 0;
}

int plan_counted(DBHANDLE db, const std::vector<report_request> &requests, report_plan *plan,
                 std::string *error) {
  *plan = report_plan{};
  counted_state state;
  const int has = read_counted_state(db, &state, error);
  if (has == 1) counted_statement(requests, state, plan);
  return has;
}

int plan_report(DBHANDLE db, report_kind kind, const report_filter &filter, bool use_counts,
                report_plan *plan, std::string *error) {
  *plan = report_plan{};
  const std::vector<report_request> one = {{kind, filter}};
  if (use_counts && countable(one[0])) {
    const int has = plan_counted(db, one, plan, error);
    if (has < 0) return 0;
    if (has == 1) return 1;
  }
  return report_statement_xref(db, kind, filter, &plan->sql, &plan->values, error);
}

int report_statement(DBHANDLE db, report_kind kind, const report_filter &filter, std::string *sql,
                     std::vector<db_value> *values, std::string *error) {
  report_plan plan;
  if (!plan_report(db, kind, filter, true, &plan, error)) return 0;
  *sql = std::move(plan.sql);
  *values = std::move(plan.values);
  return 1;
}

namespace {

// The statement that counts XRef alone.
int report_statement_xref(DBHANDLE db, report_kind kind, const report_filter &filter,
                          std::string *sql, std::vector<db_value> *values, std::string *error) {
  sql->clear();
  values->clear();
  date_plan plan = date_plan::none;
  if (!choose_date_plan(db, filter, &plan, error)) return 0;
  // In the order statement_text appends the markers.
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
  *sql = statement_text(kind, filter, plan);
  return 1;
}

}  // namespace

namespace {

// The library binds an initializer list: the vector's values as one, for
// every length up to MAX_REPORT_VALUES.
template <size_t... I>
int open_with(DBHANDLE db, const char *sql, const char *error_text, const std::vector<db_value> &v,
              std::index_sequence<I...>) {
  return db_open_table(sql, error_text, db, {v[I]...});
}

template <size_t... N>
int open_any(DBHANDLE db, const char *sql, const char *error_text, const std::vector<db_value> &v,
             std::index_sequence<N...>) {
  int rc = 0;
  const bool fits = ((v.size() == N &&
                      (rc = open_with(db, sql, error_text, v, std::make_index_sequence<N>{}), true)) ||
                     ...);
  return fits ? rc : 0;
}

}  // namespace

int report_open_db(DBHANDLE db, const char *sql, const char *error_text,
                   const std::vector<db_value> &v) {
  return open_any(db, sql, error_text, v, std::make_index_sequence<MAX_REPORT_VALUES + 1>{});
}
