// vantrel-admin report: the store's reports (src/reports) on standard
// output.
#include <cstdio>

#include "admin.h"
#include "args.h"
#include "reports/reports.h"
#include "store_open.h"

namespace {

// "09:05:00" of a moment; the days report has the date in its own column.
out_cell time_cell(int64_t stamp) {
  if (stamp <= 0) return {};
  const int64_t t = stamp % 1000000;
  char text[16];
  std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld", static_cast<long long>(t / 10000),
                static_cast<long long>(t / 100 % 100), static_cast<long long>(t % 100));
  return text_cell(text);
}

out_table table_of(report_kind kind, const std::vector<report_row> &rows) {
  out_table t;
  switch (kind) {
    case report_kind::sites:
      t.columns = {"site", "name", "accesses", "blocked", "first", "last"};
      for (const report_row &r : rows)
        t.rows.push_back({text_cell(r.site), text_cell(r.site_name), int_cell(r.accesses),
                          int_cell(r.blocked), stamp_cell(r.first), stamp_cell(r.last)});
      break;
    case report_kind::workstations:
      t.columns = {"workstation", "name", "accesses", "blocked", "first", "last"};
      for (const report_row &r : rows)
        t.rows.push_back({text_cell(r.workstation), text_cell(r.workstation_name),
                          int_cell(r.accesses), int_cell(r.blocked), stamp_cell(r.first),
                          stamp_cell(r.last)});
      break;
    case report_kind::users:
      t.columns = {"user", "accesses", "blocked", "first", "last"};
      for (const report_row &r : rows)
        t.rows.push_back({text_cell(r.user), int_cell(r.accesses), int_cell(r.blocked),
                          stamp_cell(r.first), stamp_cell(r.last)});
      break;
    case report_kind::pages:
      t.columns = {"site", "page", "accesses", "blocked", "first", "last"};
      for (const report_row &r : rows)
        t.rows.push_back({text_cell(r.site), text_cell(r.page), int_cell(r.accesses),
                          int_cell(r.blocked), stamp_cell(r.first), stamp_cell(r.last)});
      break;
    case report_kind::blocked:
      t.columns = {"workstation", "site", "name", "blocked", "first", "last"};
      for (const report_row &r : rows)
        t.rows.push_back({text_cell(r.workstation), text_cell(r.site), text_cell(r.site_name),
                          int_cell(r.blocked), stamp_cell(r.first), stamp_cell(r.last)});
      break;
    case report_kind::days:
      t.columns = {"date", "accesses", "blocked", "first", "last"};
      for (const report_row &r : rows)
        t.rows.push_back({date_cell(r.date), int_cell(r.accesses), int_cell(r.blocked),
                          time_cell(r.first), time_cell(r.last)});
      break;
    case report_kind::hosts:
      t.columns = {"host", "site", "name", "accesses", "blocked", "first", "last"};
      for (const report_row &r : rows)
        t.rows.push_back({text_cell(r.host), text_cell(r.site), text_cell(r.site_name),
                          int_cell(r.accesses), int_cell(r.blocked), stamp_cell(r.first),
                          stamp_cell(r.last)});
      break;
    case report_kind::hours:
      t.columns = {"date", "hour", "accesses", "blocked"};
      for (const report_row &r : rows)
        t.rows.push_back(
            {date_cell(r.date), int_cell(r.hour), int_cell(r.accesses), int_cell(r.blocked)});
      break;
  }
  return t;
}

}  // namespace

int cmd_report(admin_call &call) {
  report_kind kind;
  if (!report_kind_from_name(call.args[0], &kind))
    return usage_error(call, "REPORT '" + std::string(call.args[0]) +
                                 "' is none of sites, workstations, users, pages, blocked, days, "
                                 "hours, hosts");
  report_filter f;
  if (const auto *v = option(call, "from"))
    if (std::string e = check_date("--from", *v, &f.from_date); !e.empty())
      return usage_error(call, e);
  if (const auto *v = option(call, "to"))
    if (std::string e = check_date("--to", *v, &f.to_date); !e.empty()) return usage_error(call, e);
  if (f.from_date && f.to_date && f.from_date > f.to_date)
    return usage_error(call, "--from " + std::string(*option(call, "from")) + " is after --to " +
                                 std::string(*option(call, "to")));
  if (const auto *v = option(call, "top")) {
    int32_t top = 0;
    if (std::string e = check_int_range("--top", *v, 1, INT32_MAX, &top); !e.empty())
      return usage_error(call, e);
    f.top = top;
  }
  if (const auto *v = option(call, "site"))
    if (std::string e = check_address("--site", *v, &f.site); !e.empty())
      return usage_error(call, e);
  if (const auto *v = option(call, "workstation"))
    if (std::string e = check_address("--workstation", *v, &f.workstation); !e.empty())
      return usage_error(call, e);
  if (const auto *v = option(call, "user")) {
    if (std::string e = check_text("--user", *v, 255); !e.empty()) return usage_error(call, e);
    f.user = std::string(*v);
  }

  admin_store store;
  if (int rc = open_store(call, false, &store)) return rc;
  std::vector<report_row> rows;
  std::string error;
  if (!run_report_db(store.db, kind, f, &rows, &error)) {
    keep_store_failure(store);
    if (store.last.kind == DB_FAIL_NONE) store.last.reason = error;
    return failure(call, store_failure(store, "read"));
  }
  print_table(table_of(kind, rows), call.format);
  return EXIT_DONE;
}
