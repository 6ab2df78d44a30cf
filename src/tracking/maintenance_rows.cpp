// Sites and external workstations that have fallen out of use, and the
// access counters recounted from the access rows.
#include "base/logs.h"
#include "platform/timing.h"
#include "store/store.h"
#include "tracking/maintenance.h"

namespace {

// Report groups above this number protect their members.
constexpr int REPORT_GROUP_FLOOR = 10;
constexpr int GROUP_WS_CONTROL = 1;
constexpr int GROUP_SITE_CONTROL = 2;
constexpr int GROUP_WS_REPORT = 3;
constexpr int GROUP_SITE_REPORT = 4;
constexpr int REMOVE = 0;
constexpr int KEEP = 1;
constexpr int SITE_OPEN = 1;
constexpr int WS_UNRESTRICTED = 2;
constexpr int MONITORED = 1;
constexpr int FORCED_LOGIN = 1;

// The deletes name the whole rule, not only the mark: a mark left at 0 by
// an earlier pass whose delete failed, or a protection step that failed in
// this one, must not remove a row that the rule keeps. UsageLevel 0 (never
// blocked automatically) is kept too: it is the operator's choice and
// would be lost with the row.
#define SITE_REMOVABLE                                                                     \
  "Sites.Protect = ? AND Sites.DateInt < ? AND Sites.UsageLevel = ? AND "                 \
  "Sites.MonitorLevel = ? AND NOT EXISTS (SELECT 1 FROM GroupXRef WHERE "                  \
  "GroupXRef.AddressId = Sites.SiteId AND GroupXRef.GroupId > ? AND GroupXRef.GroupType = ?)"
#define SITE_REMOVABLE_VALUES(oldest) \
  REMOVE, oldest, SITE_OPEN, MONITORED, REPORT_GROUP_FLOOR, GROUP_SITE_REPORT

// Likewise for workstations; only an 'E' row is external (a row without
// LType is not), and a required login is the operator's choice.
#define WS_REMOVABLE                                                                         \
  "Workstations.Protect = ? AND Workstations.DateInt < ? AND Workstations.UsageLevel = ? "   \
  "AND Workstations.MonitorLevel = ? AND Workstations.LType = ? AND "                        \
  "(Workstations.Forcelog IS NULL OR Workstations.Forcelog <> ?) AND NOT EXISTS (SELECT 1 "  \
  "FROM GroupXRef WHERE GroupXRef.AddressId = Workstations.WorkstationId AND "               \
  "GroupXRef.GroupId > ? AND GroupXRef.GroupType = ?)"
#define WS_REMOVABLE_VALUES(oldest)                                                 \
  REMOVE, oldest, WS_UNRESTRICTED, MONITORED, "E", FORCED_LOGIN, REPORT_GROUP_FLOOR, \
      GROUP_WS_REPORT

constexpr int COUNTER_WAIT_MS = 400;

}  // namespace

void cleanup_sites(int oldest_date) {
  // Every row is marked afresh, so a mark left by an earlier pass never
  // outlives it.
  db_exec_query("UPDATE Sites SET Protect = CASE WHEN DateInt < ? AND UsageLevel = ? AND "
                "MonitorLevel = ? THEN ? ELSE ? END",
                "Update failed marking possible sites for deleting.", kw_db,
                {oldest_date, SITE_OPEN, MONITORED, REMOVE, KEEP});
  db_exec_query("UPDATE Sites SET Protect = ? WHERE Sites.SiteId IN (SELECT GroupXRef.AddressId "
                "FROM GroupXRef WHERE GroupXRef.GroupId > ? AND GroupXRef.GroupType = ?)",
                "Update failed marking sites for protection.", kw_db,
                {KEEP, REPORT_GROUP_FLOOR, GROUP_SITE_REPORT});
  db_exec_query("DELETE FROM Pages WHERE Pages.SiteId IN (SELECT Sites.SiteId FROM Sites WHERE " SITE_REMOVABLE ")",
                "Delete failed @delete old Pages.", kw_db, {SITE_REMOVABLE_VALUES(oldest_date)});
  db_exec_query("DELETE FROM GroupXRef WHERE (GroupXRef.GroupType = ? OR GroupXRef.GroupType = ?) "
                "AND GroupXRef.AddressId IN (SELECT Sites.SiteId FROM Sites WHERE " SITE_REMOVABLE ")",
                "Delete failed @delete old Site GroupXRef.", kw_db,
                {GROUP_SITE_CONTROL, GROUP_SITE_REPORT, SITE_REMOVABLE_VALUES(oldest_date)});
  db_exec_query("DELETE FROM Sites WHERE " SITE_REMOVABLE,
                "Delete failed @delete Sites not protected.", kw_db,
                {SITE_REMOVABLE_VALUES(oldest_date)});
}

void cleanup_workstations(int oldest_date) {
  db_exec_query("UPDATE Workstations SET Protect = CASE WHEN DateInt < ? AND UsageLevel = ? AND "
                "MonitorLevel = ? AND (Forcelog IS NULL OR Forcelog <> ?) THEN ? ELSE ? END",
                "Update failed marking possible Workstations for deleting.", kw_db,
                {oldest_date, WS_UNRESTRICTED, MONITORED, FORCED_LOGIN, REMOVE, KEEP});
  db_exec_query("UPDATE Workstations SET Protect = ? WHERE Workstations.WorkstationId IN (SELECT "
                "GroupXRef.AddressId FROM GroupXRef WHERE GroupXRef.GroupId > ? AND "
                "GroupXRef.GroupType = ?)",
                "Update failed marking Workstations for protection.", kw_db,
                {KEEP, REPORT_GROUP_FLOOR, GROUP_WS_REPORT});
  db_exec_query("UPDATE Workstations SET Protect = ? WHERE Workstations.LType IS NULL OR "
                "Workstations.LType <> ?",
                "Update failed marking local Workstations for protection.", kw_db, {KEEP, "E"});
  db_exec_query("DELETE FROM GroupXRef WHERE (GroupXRef.GroupType = ? OR GroupXRef.GroupType = ?) "
                "AND GroupXRef.AddressId IN (SELECT Workstations.WorkstationId FROM Workstations "
                "WHERE " WS_REMOVABLE ")",
                "Delete failed @delete old Workstation GroupXRef.", kw_db,
                {GROUP_WS_CONTROL, GROUP_WS_REPORT, WS_REMOVABLE_VALUES(oldest_date)});
  db_exec_query("DELETE FROM XRef WHERE XRef.WorkStationId IN (SELECT Workstations.WorkstationId "
                "FROM Workstations WHERE " WS_REMOVABLE ")",
                "Delete failed @delete old Workstation XRef.", kw_db,
                {WS_REMOVABLE_VALUES(oldest_date)});
  db_exec_query("DELETE FROM Workstations WHERE " WS_REMOVABLE,
                "Delete failed @delete Workstation not protected.", kw_db,
                {WS_REMOVABLE_VALUES(oldest_date)});
}

// One statement a table instead of a statement per row: each row gets the
// count and sum of its access rows, 0 and 0 without any. The cached
// entries keep their counters.
int update_counters() {
  vprint("Updating access counters in workstations and sites tables.\n");
  vprint("Clearing old counters.\n");
  db_exec_query("UPDATE Workstations SET Hits = ?, Blocked = ?", "Failed @clear_workstations",
                kw_db, {0, 0});
  db_exec_query("UPDATE Sites SET Hits = ?, Blocked = ?", "Failed @clear_sites", kw_db, {0, 0});
  db_exec_query("UPDATE Userstat SET Hits = ?, Blocked = ?", "Failed @clear_users", kw_db, {0, 0});
  plain_sleep(COUNTER_WAIT_MS);

  vprint("Update Workstation Counters\n");
  db_exec_query("UPDATE Workstations SET (Hits, Blocked) = (SELECT COUNT(XRef.ID), "
                "COALESCE(SUM(XRef.Violation), ?) FROM XRef WHERE XRef.WorkStationId = "
                "Workstations.WorkstationId)",
                "Failed updating workstation counters.", kw_db, {0});
  vprint("Update Sites Counters\n");
  db_exec_query("UPDATE Sites SET (Hits, Blocked) = (SELECT COUNT(XRef.ID), "
                "COALESCE(SUM(XRef.Violation), ?) FROM XRef WHERE XRef.SiteId = Sites.SiteId)",
                "Failed updating Site counters.", kw_db, {0});
  vprint("Update User Counters\n");
  db_exec_query("UPDATE Userstat SET (Hits, Blocked) = (SELECT COUNT(XRef.ID), "
                "COALESCE(SUM(XRef.Violation), ?) FROM XRef WHERE XRef.UserId = Userstat.UserId)",
                "Failed updating user counters.", kw_db, {0});
  return 1;
}
