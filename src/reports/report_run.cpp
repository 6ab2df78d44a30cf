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
void rank(report_kind kind, int top, std::vector<group_counts> *groups) {
  auto by_key = [](const group_counts &a, const group_counts &b) {
    return a.key1 != b.key1 ? a.key1 < b.key1 : a.key2 < b.key2;
  };
  const bool in_time = kind == report_kind::days || kind == report_kind::hours;
  if (in_time && !top) {
    std::sort(groups->begin(), groups->end(), by_key);
    return;
  }
  auto most_first = [&](const group_counts &a, const group_counts &b) {
    if (kind == report_kind::blocked) {
      if (a.blocked != b.blocked) return a.blocked > b.blocked;
      return by_key(a, b);
    }
    if (a.accesses != b.accesses) return a.accesses > b.accesses;
    if (!in_time && a.blocked != b.blocked) return a.blocked > b.blocked;
    return by_key(a, b);
  };
  // The keys tell every two groups apart: the first top come out the same
  // as from a whole sort.
  if (top > 0 && groups->size() > static_cast<size_t>(top)) {
    std::partial_sort(groups->begin(), groups->begin() + top, groups->end(), most_first);
    groups->resize(static_cast<size_t>(top));
    return;
  }
  std::sort(groups->begin(), groups->end(), most_first);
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
  rank(kind, filter.top, &groups);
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

namespace {

// One access row as the report counts it.
void add_access(report_kind kind, group_table *table, int64_t key1, int64_t key2,
                int64_t violation, int64_t date, int64_t time) {
  if (kind == report_kind::days || kind == report_kind::hours) {
    key1 = date;
    key2 = kind == report_kind::hours ? time / 10000 : 0;
  }
  group_add(table, key1, key2, violation == 1, date * 1000000 + time);
}

// The rows of the plan's statement counted into *table: 1 done, 0 failed
// (*error set), -1 when a counted plan found the counts out of date (the
// table then holds nothing of use).
int count_rows(DBHANDLE db, report_kind kind, const report_plan &plan, group_table *table,
               std::string *error) {
  if (!report_open_db(db, plan.sql.c_str(), "Select failed @report", plan.values)) {
    db_close_table(db);
    *error = "the store refused the report's query";
    return 0;
  }
  int states = 0;
  bool current = true;
  for (; !db_eof(db); db_nextrec(db)) {
    int64_t v[CC_D + 1] = {};
    if (!plan.counted) {
      for (int c = COL_KEY1; c <= COL_TIME; ++c) db_getint64_at(db, c, &v[c]);
      add_access(kind, table, v[COL_KEY1], v[COL_KEY2], v[COL_VIOLATION], v[COL_DATE],
                 v[COL_TIME]);
      continue;
    }
    for (int c = CC_PART; c <= CC_D; ++c) db_getint64_at(db, c, &v[c]);
    switch (v[CC_PART]) {
      case PART_STATE: {
        const counted_state now{v[CC_KEY1], v[CC_KEY2], v[CC_B], v[CC_C]};
        ++states;
        // Counts made anew since the plan, or rows counted gone since.
        if (!(now == plan.state) || v[CC_A] != now.accesses) current = false;
        break;
      }
      case PART_COUNTS:
        group_add_counted(table, v[CC_KEY1], v[CC_KEY2], v[CC_A], v[CC_B], v[CC_C], v[CC_D]);
        break;
      default:
        add_access(kind, table, v[CC_KEY1], v[CC_KEY2], v[CC_A], v[CC_B], v[CC_C]);
        break;
    }
  }
  // A result set that broke while being walked is closed by the library:
  // it has no columns left, where one walked to its end still has them.
  const bool broke = db_column_count(db) == 0;
  db_close_table(db);
  if (broke) {
    *error = "the store failed while the report's rows were read";
    return 0;
  }
  return plan.counted && (states != 1 || !current) ? -1 : 1;
}

}  // namespace

int run_report_db(DBHANDLE db, report_kind kind, const report_filter &filter,
                  std::vector<report_row> *rows, std::string *error) {
  rows->clear();
  report_plan plan;
  if (!plan_report(db, kind, filter, true, &plan, error)) return 0;
  group_table table;
  int counted = count_rows(db, kind, plan, &table, error);
  if (counted < 0) {
    // The counts do not hold what XRef holds: XRef alone, as without them.
    table = group_table{};
    if (!plan_report(db, kind, filter, false, &plan, error)) return 0;
    counted = count_rows(db, kind, plan, &table, error);
  }
  if (counted != 1) return 0;
  std::vector<int64_t> workstation_ids;
  ranked_rows(kind, filter, &table, rows, &workstation_ids);
  if (!name_rows_db(db, kind, workstation_ids, rows, error)) {
    rows->clear();
    return 0;
  }
  return 1;
}
