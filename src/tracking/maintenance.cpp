// The daily trimming: its sequence, the first day kept, the dated tables,
// the rows left without their site or workstation, and the per-day totals.
// Every statement is plain SQL that SQLite and PostgreSQL both run, with
// every value bound.
#include "tracking/maintenance.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>

#include "base/logs.h"
#include "platform/clock.h"
#include "store/report_counts.h"
#include "store/store.h"
#include "tracking/entity_db.h"

namespace {

// A window of a thousand years keeps everything; a larger one would only
// take the calendar out of range.
constexpr int MAX_KEPT_DAYS = 365000;

struct first_kept_day {
  int date;       // YYYYMMDD
  std::tm local;  // that day at the current time of day, for the log
};

// Today minus the kept days, on the calendar alone: the time of day and
// any change of daylight saving time between the two dates cannot move it.
first_kept_day oldest_day(int kept_days) {
  // A negative window would put the first kept day after today and empty
  // every dated table; it keeps today only, as 0 does.
  if (kept_days < 0) kept_days = 0;
  if (kept_days > MAX_KEPT_DAYS) kept_days = MAX_KEPT_DAYS;
  std::tm now{};
  clock_local(&now);
  using namespace std::chrono;
  const year_month_day today{year{now.tm_year + 1900}, month{static_cast<unsigned>(now.tm_mon + 1)},
                             day{static_cast<unsigned>(now.tm_mday)}};
  const sys_days first = sys_days{today} - days{kept_days};
  const year_month_day ymd{first};
  first_kept_day out{};
  out.local = now;
  out.local.tm_year = static_cast<int>(ymd.year()) - 1900;
  out.local.tm_mon = static_cast<int>(static_cast<unsigned>(ymd.month())) - 1;
  out.local.tm_mday = static_cast<int>(static_cast<unsigned>(ymd.day()));
  out.local.tm_wday = static_cast<int>(weekday{first}.c_encoding());
  out.date = (out.local.tm_year + 1900) * 10000 + (out.local.tm_mon + 1) * 100 + out.local.tm_mday;
  return out;
}

// The 24 characters of asctime and its newline, in English whatever the
// locale.
void asctime_text(const std::tm &t, char *out, size_t size) {
  static const char *const DAYS[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char *const MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::snprintf(out, size, "%.3s %.3s%3d %.2d:%.2d:%.2d %d\n", DAYS[(t.tm_wday % 7 + 7) % 7],
                MONTHS[(t.tm_mon % 12 + 12) % 12], t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec,
                t.tm_year + 1900);
}

// The totals are taken from XRef in one transaction with the removal of
// the old ones: a failed removal must not let the totals be added a second
// time, and a failed insert must not leave the table empty until the next
// night.
void rebuild_days() {
  const bool in_transaction = db_exec_query("BEGIN", "Failed to begin Days rebuild.", kw_db) != 0;
  auto give_up = [&] {
    if (in_transaction) db_exec_query("ROLLBACK", "Failed to keep old Days data.", kw_db);
  };
  if (!db_exec_query("DELETE FROM Days", "Failed to delete old Days data.", kw_db)) {
    give_up();
    return;
  }
  if (!db_exec_query("INSERT INTO Days (DayDate, Violation, Access) SELECT XRef.DateInt, "
                     "SUM(XRef.Violation) AS SumOfViolation, COUNT(XRef.ID) AS CountOfID "
                     "FROM XRef GROUP BY XRef.DateInt",
                     "Failed to populate Days data.", kw_db)) {
    give_up();
    return;
  }
  if (in_transaction && !db_exec_query("COMMIT", "Failed to commit Days data.", kw_db)) give_up();
}

}  // namespace

int daily_cleanup() {
  vprint("Daily Cleanup.\n");
  // Pages may go tonight, on whichever monitor runs it.
  forget_known_pages();
  // Monitors sharing a store take turns; the one that runs it does it for
  // all of them.
  if (!store_maintenance_lock()) {
    logit(err_log, "Daily Cleanup skipped: another monitor is running it on this store.");
    return 1;
  }
  logit(err_log, "Running Daily Cleanup.");

  const first_kept_day first = oldest_day(OLDEST_ACCESSDATA);
  char when[32];
  asctime_text(first.local, when, sizeof when);
  logit(err_log, "OLDEST DATE : %s", when);
  const int oldest_date = first.date;

  db_exec_query("DELETE FROM XRef WHERE DateInt < ?", "Delete failed @delete xref.", kw_db,
                {oldest_date});
  db_exec_query("DELETE FROM VolStats WHERE DateInt < ?", "Delete failed @delete VolStats.", kw_db,
                {oldest_date});
  cleanup_sites(oldest_date);
  cleanup_workstations(oldest_date);

  // Access rows and pages whose site or workstation is gone, whatever
  // removed it.
  db_exec_query("DELETE FROM XRef WHERE XRef.ID IN (SELECT XRef.ID FROM XRef LEFT JOIN Sites ON "
                "XRef.SiteId = Sites.SiteId WHERE Sites.SiteId IS NULL)",
                "Failed @XREF site cleanup.", kw_db);
  db_exec_query("DELETE FROM XRef WHERE XRef.ID IN (SELECT XRef.ID FROM XRef LEFT JOIN "
                "Workstations ON XRef.WorkStationId = Workstations.WorkstationId WHERE "
                "Workstations.WorkstationId IS NULL)",
                "Failed @XREF workstations cleanup.", kw_db);
  db_exec_query("DELETE FROM Pages WHERE Pages.PageId IN (SELECT Pages.PageId FROM Pages LEFT "
                "JOIN Sites ON Pages.SiteId = Sites.SiteId WHERE Sites.SiteId IS NULL)",
                "Failed @Page site cleanup.", kw_db);
  // A page lives as long as its site, and a site visited every day keeps
  // every description it was ever seen with (unique query strings make
  // thousands an hour). A page older than the window that no access row
  // names any more goes; its next access makes it again. The set
  // difference reads each table once and needs no index on XRef.PageId
  // (a join or a subquery per page would want one), so a store made
  // before this step is trimmed as fast and inserts pay nothing.
  db_exec_query("DELETE FROM Pages WHERE Pages.PageId IN (SELECT Pages.PageId FROM Pages WHERE "
                "Pages.DateInt < ? EXCEPT SELECT XRef.PageId FROM XRef)",
                "Failed @unreferenced Pages cleanup.", kw_db, {oldest_date});

  update_counters();
  rebuild_days();
  // After every removal of access rows: the reports' counts hold what
  // XRef holds now (on a failure the reports count XRef itself).
  report_counts_rebuild(kw_db);
  db_exec_query("DELETE FROM DayAccount WHERE DateInt < ?", "Delete failed @delete DayAccount.",
                kw_db, {oldest_date});
  trim_autoblocked_sites();
  cleanup_event(oldest_date);
  store_maintenance_unlock();
  return 1;
}
