// Running a report: the access rows counted by group as they are read,
// the groups ranked, the first --top of them kept and named; through the
// store's database library, so on either store.
#include <algorithm>
#include <string>

#include "reports/report_groups.h"
#include "reports/report_names.h"
#include "reports/report_sql.h"
#include "reports/reports.h"

namespace {

struct report_name_entry {
  report_kind kind;
  const char *name;
};

const report_name_entry NAMES[] = {
    {report_kind::sites, "sites"},     {report_kind::workstations, "workstations"},
    {report_kind::users, "users"},     {report_kind::pages, "pages"},
    {report_kind::blocked, "blocked"}, {report_kind::days, "days"},
    {report_kind::hours, "hours"},
};

// The most accesses first (the blocked report: the most blocked), then the
// most blocked, then the key; days and hours in time order unless only
// the busiest are asked for.
void rank(report_kind kind, bool top, std::vector<group_counts> *groups) {
  auto by_key = [](const group_counts &a, const group_counts &b) {
    return a.key1 != b.key1 ? a.key1 < b.key1 : a.key2 < b.key2;
  };
  const bool in_time = kind == report_kind::days || kind == report_kind::hours;
  if (in_time && !top) {
    std::sort(groups->begin(), groups->end(), by_key);
    return;
  }
  std::sort(groups->begin(), groups->end(), [&](const group_counts &a, const group_counts &b) {
    if (kind == report_kind::blocked) {
      if (a.blocked != b.blocked) return a.blocked > b.blocked;
      return by_key(a, b);
    }
    if (a.accesses != b.accesses) return a.accesses > b.accesses;
    if (!in_time && a.blocked != b.blocked) return a.blocked > b.blocked;
    return by_key(a, b);
  });
}

report_row row_of(report_kind kind, const group_counts &g) {
  report_row r;
  r.accesses = g.accesses;
  r.blocked = g.blocked;
  r.first = g.first;
  r.last = g.last;
  switch (kind) {
    case report_kind::blocked:
      r.id = g.key2;  // the site; the workstation is key1
      break;
    case report_kind::days:
      r.date = static_cast<int32_t>(g.key1);
      break;
    case report_kind::hours:
      r.date = static_cast<int32_t>(g.key1);
      r.hour = static_cast<int>(g.key2);
      r.first = r.last = 0;
      break;
    default:
      r.id = g.key1;
      break;
  }
  return r;
}

// The groups ranked, cut to --top and made rows, their names still empty;
// for the blocked report each row's workstation in *workstation_ids.
void ranked_rows(report_kind kind, const report_filter &filter, group_table *table,
                 std::vector<report_row> *rows, std::vector<int64_t> *workstation_ids) {
  std::vector<group_counts> &groups = table->groups;
  rank(kind, filter.top > 0, &groups);
  if (filter.top > 0 && groups.size() > static_cast<size_t>(filter.top))
    groups.resize(static_cast<size_t>(filter.top));
  rows->reserve(groups.size());
  for (const group_counts &g : groups) {
    rows->push_back(row_of(kind, g));
    if (kind == report_kind::blocked) workstation_ids->push_back(g.key1);
  }
}

}  // namespace

const char *report_name(report_kind kind) {
  for (const report_name_entry &e : NAMES)
    if (e.kind == kind) return e.name;
  return "?";
}

int report_kind_from_name(std::string_view name, report_kind *kind) {
  for (const report_name_entry &e : NAMES) {
    if (name != e.name) continue;
    *kind = e.kind;
    return 1;
  }
  return 0;
}

int run_report_db(DBHANDLE db, report_kind kind, const report_filter &filter,
                  std::vector<report_row> *rows, std::string *error) {
  rows->clear();
  std::string sql;
  std::vector<db_value> values;
  if (!report_statement(db, kind, filter, &sql, &values, error)) return 0;
  if (!report_open_db(db, sql.c_str(), "Select failed @report", values)) {
    db_close_table(db);
    *error = "the store refused the report's query";
    return 0;
  }
  group_table table;
  for (; !db_eof(db); db_nextrec(db)) {
    int64_t date = 0, time = 0, key1 = 0, key2 = 0, violation = 0;
    db_getint64_at(db, COL_DATE, &date);
    db_getint64_at(db, COL_TIME, &time);
    db_getint64_at(db, COL_KEY1, &key1);
    db_getint64_at(db, COL_KEY2, &key2);
    db_getint64_at(db, COL_VIOLATION, &violation);
    if (kind == report_kind::days || kind == report_kind::hours) {
      key1 = date;
      key2 = kind == report_kind::hours ? time / 10000 : 0;
    }
    group_add(&table, key1, key2, violation == 1, date * 1000000 + time);
  }
  // A result set that broke while being walked is closed by the library:
  // it has no columns left, where one walked to its end still has them.
  const bool broke = db_column_count(db) == 0;
  db_close_table(db);
  if (broke) {
    *error = "the store failed while the report's rows were read";
    return 0;
  }
  std::vector<int64_t> workstation_ids;
  ranked_rows(kind, filter, &table, rows, &workstation_ids);
  if (!name_rows_db(db, kind, workstation_ids, rows, error)) {
    rows->clear();
    return 0;
  }
  return 1;
}
