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
    {report_kind::hours, "hours"},     {report_kind::hosts, "hosts"},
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

// The rows of a plan that counts XRef alone, counted into *table: 1 done,
// 0 failed (*error set).
int count_xref(DBHANDLE db, report_kind kind, const report_plan &plan, group_table *table,
               std::string *error) {
  if (!report_open_db(db, plan.sql.c_str(), "Select failed @report", plan.values)) {
    db_close_table(db);
    *error = "the store refused the report's query";
    return 0;
  }
  for (; !db_eof(db); db_nextrec(db)) {
    int64_t v[COL_TIME + 1] = {};
    for (int c = COL_KEY1; c <= COL_TIME; ++c) db_getint64_at(db, c, &v[c]);
    add_access(kind, table, v[COL_KEY1], v[COL_KEY2], v[COL_VIOLATION], v[COL_DATE], v[COL_TIME]);
  }
  // A result set that broke while being walked is closed by the library:
  // it has no columns left, where one walked to its end still has them.
  const bool broke = db_column_count(db) == 0;
  db_close_table(db);
  if (broke) {
    *error = "the store failed while the report's rows were read";
    return 0;
  }
  return 1;
}

// The column of a later access that holds the key a report of this kind
// counts it under; -1 for the days and hours, whose keys add_access makes
// from the date and time.
int later_key_column(report_kind kind) {
  switch (kind) {
    case report_kind::sites:
      return CC_KEY1;
    case report_kind::workstations:
      return CC_KEY2;
    case report_kind::users:
      return CC_A;
    case report_kind::pages:
      return CC_B;
    default:
      return -1;
  }
}

// The rows of a counted plan for the requests, counted into tables (one
// a request): 1 done, 0 failed (*error set), -1 when the counts were found
// out of date (the tables then hold nothing of use).
int count_counted(DBHANDLE db, const std::vector<report_request> &requests,
                  const report_plan &plan, std::vector<group_table> *tables, std::string *error) {
  if (!report_open_db(db, plan.sql.c_str(), "Select failed @report", plan.values)) {
    db_close_table(db);
    *error = "the store refused the report's query";
    return 0;
  }
  int states = 0;
  bool current = true;
  const int64_t count = static_cast<int64_t>(requests.size());
  for (; !db_eof(db); db_nextrec(db)) {
    // Only the columns a row's part and its reports use are read: a
    // report reads hundreds of thousands of rows.
    int64_t v[CC_F + 1] = {};
    bool read[CC_F + 1] = {};
    auto at = [&](int c) {
      if (!read[c]) db_getint64_at(db, c, &v[c]);
      read[c] = true;
      return v[c];
    };
    const int64_t part = at(CC_PART), req = at(CC_REQ);
    switch (part) {
      case PART_STATE: {
        const counted_state now{at(CC_KEY1), at(CC_KEY2), at(CC_B), at(CC_C)};
        ++states;
        // Counts made anew since the plan, or rows counted gone since.
        if (!(now == plan.state) || at(CC_A) != now.accesses) current = false;
        break;
      }
      case PART_COUNTS:
        if (req >= 0 && req < count)
          group_add_counted(&(*tables)[static_cast<size_t>(req)], at(CC_KEY1), at(CC_KEY2),
                            at(CC_A), at(CC_B), at(CC_C), at(CC_D));
        break;
      default:
        for (size_t i = 0; i < requests.size(); ++i) {
          if (plan.later_of[i] != req) continue;
          const report_kind kind = requests[i].kind;
          // The users report leaves out the accesses without a user.
          if (kind == report_kind::users && at(CC_F) != 1) continue;
          const int column = later_key_column(kind);
          add_access(kind, &(*tables)[i], column < 0 ? 0 : at(column), 0, at(CC_C), at(CC_D),
                     at(CC_E));
        }
        break;
    }
  }
  const bool broke = db_column_count(db) == 0;
  db_close_table(db);
  if (broke) {
    *error = "the store failed while the report's rows were read";
    return 0;
  }
  return states == 1 && current ? 1 : -1;
}

// A report from XRef alone.
int count_one_xref(DBHANDLE db, const report_request &r, group_table *table, std::string *error) {
  report_plan plan;
  return plan_report(db, r.kind, r.filter, false, &plan, error) &&
         count_xref(db, r.kind, plan, table, error);
}

// Reports read together from the counts, at most this many a statement.
constexpr size_t REQUESTS_A_STATEMENT = 5;

}  // namespace

int run_reports_db(DBHANDLE db, const std::vector<report_request> &requests,
                   std::vector<std::vector<report_row>> *rows, std::string *error) {
  rows->assign(requests.size(), {});
  std::vector<group_table> tables(requests.size());
  std::vector<size_t> counted;  // the requests read from the counts
  for (size_t i = 0; i < requests.size(); ++i)
    if (countable(requests[i])) counted.push_back(i);
  std::vector<bool> done(requests.size(), false);
  bool has_counts = !counted.empty();
  for (size_t at = 0; has_counts && at < counted.size(); at += REQUESTS_A_STATEMENT) {
    std::vector<report_request> group;
    for (size_t k = at; k < counted.size() && k < at + REQUESTS_A_STATEMENT; ++k)
      group.push_back(requests[counted[k]]);
    report_plan plan;
    const int planned = plan_counted(db, group, &plan, error);
    if (planned < 0) return 0;
    if (planned == 0) break;  // no counts: XRef alone, below
    std::vector<group_table> got(group.size());
    const int rc = count_counted(db, group, plan, &got, error);
    if (rc == 0) return 0;
    // Out of date: this group and the rest from XRef alone.
    if (rc < 0) break;
    for (size_t k = 0; k < group.size(); ++k) {
      tables[counted[at + k]] = std::move(got[k]);
      done[counted[at + k]] = true;
    }
  }
  for (size_t i = 0; i < requests.size(); ++i)
    if (!done[i] && !count_one_xref(db, requests[i], &tables[i], error)) return 0;
  for (size_t i = 0; i < requests.size(); ++i) {
    const report_request &r = requests[i];
    std::vector<int64_t> workstation_ids;
    ranked_rows(r.kind, r.filter, &tables[i], &(*rows)[i], &workstation_ids);
    if (!name_rows_db(db, r.kind, workstation_ids, &(*rows)[i], error)) {
      rows->assign(requests.size(), {});
      return 0;
    }
  }
  return 1;
}

int run_report_db(DBHANDLE db, report_kind kind, const report_filter &filter,
                  std::vector<report_row> *rows, std::string *error) {
  rows->clear();
  std::vector<std::vector<report_row>> all;
  if (!run_reports_db(db, {{kind, filter}}, &all, error)) return 0;
  *rows = std::move(all[0]);
  return 1;
}
