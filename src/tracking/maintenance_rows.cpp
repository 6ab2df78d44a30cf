// Sites and external workstations that have fallen out of use, and the
// access counters recounted from the access rows.
#include <string>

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
// Sites below this UsageLevel are not blocked (0 never blocked
// automatically, 1 open): only those fall out of use.
constexpr int SITE_BLOCKED = 2;
constexpr int WS_UNRESTRICTED = 2;
constexpr int MONITORED = 1;

constexpr int COUNTER_WAIT_MS = 400;

// On PostgreSQL the monitors' passes run beside the maintenance, each
// locking the counter rows it adds to in one order of table and key
// (Workstations, Sites, Proxys, Userstat). A statement here that changes
// many rows of those tables picks them with FOR UPDATE in the order of
// the key first, so that it and a pass never wait on each other in a
// circle. SQLite's writers take the file's lock in turn and keep the
// plain statement.
const char *by_store(const char *sqlite_sql, const char *postgres_sql) {
  return db_is_postgres(kw_db) ? postgres_sql : sqlite_sql;
}

constexpr long long RECOUNT_ROWS = 500;

// PostgreSQL: the counters of table recounted in chunks of keys, each a
// short transaction that locks its rows in key order, then sets them from
// the access rows as they are once it holds them (a statement sees what
// was committed when it began). A pass that added to one of them before
// has committed its access rows with its increment, and is counted; one
// that adds after writes its increment onto the recount, with the access
// rows it then commits. No pass is counted twice or missed, and no pass
// waits longer than one chunk.
int recount_in_key_order(const std::string &table, const std::string &key,
                         const std::string &xref_column, const char *error_text) {
  const std::string lock = "SELECT " + table + "." + key + " AS k FROM " + table + " WHERE " +
                           table + "." + key + " > ? ORDER BY " + table + "." + key +
                           " LIMIT ? FOR UPDATE";
  const std::string set = "UPDATE " + table +
                          " SET (Hits, Blocked) = (SELECT COUNT(XRef.ID), COALESCE(SUM(XRef.Violation), ?) "
                          "FROM XRef WHERE XRef." + xref_column + " = " + table + "." + key +
                          ") WHERE " + table + "." + key + " > ? AND " + table + "." + key + " <= ?";
  long long from = 0;  // keys count from 1
  for (;;) {
    if (!db_exec_query("BEGIN", error_text, kw_db)) return 0;
    int64_t last = -1;
    bool ok = db_open_table(lock.c_str(), error_text, kw_db, {from, RECOUNT_ROWS}) != 0;
    for (; ok && !db_eof(kw_db); db_nextrec(kw_db))
      if (!db_getint64(kw_db, "k", &last)) ok = false;
    db_close_table(kw_db);
    if (ok && last >= 0)
      ok = db_exec_query(set.c_str(), error_text, kw_db, {0, from, static_cast<long long>(last)}) != 0;
    if (!ok) {
      db_exec_query("ROLLBACK", error_text, kw_db);
      return 0;
    }
    if (!db_exec_query("COMMIT", error_text, kw_db)) return 0;
    if (last < 0) return 1;
    from = last;
  }
}

}  // namespace

// Protect is the verdict: the mark sets it to 0 on the candidates, the
// keep step puts the report groups' members back to 1, and every row still
// at 0 goes, an operator's 0 included. Should the mark or the keep step
// fail, the marks are not the rule's: the table is left alone until the
// next pass (the library has logged which step failed).
void cleanup_sites(int oldest_date) {
  if (!db_exec_query(by_store("UPDATE Sites SET Protect = ? WHERE Sites.DateInt < ? AND "
                              "Sites.UsageLevel < ? AND Sites.MonitorLevel = ?",
                              "UPDATE Sites SET Protect = ? WHERE Sites.SiteId IN (SELECT Sites.SiteId "
                              "FROM Sites WHERE Sites.DateInt < ? AND Sites.UsageLevel < ? AND "
                              "Sites.MonitorLevel = ? ORDER BY Sites.SiteId FOR UPDATE)"),
                     "Update failed marking possible sites for deleting.", kw_db,
                     {REMOVE, oldest_date, SITE_BLOCKED, MONITORED}))
    return;
  if (!db_exec_query(by_store("UPDATE Sites SET Protect = ? WHERE Sites.SiteId IN (SELECT "
                              "GroupXRef.AddressId FROM GroupXRef WHERE GroupXRef.GroupId > ? AND "
                              "GroupXRef.GroupType = ?)",
                              "UPDATE Sites SET Protect = ? WHERE Sites.SiteId IN (SELECT Sites.SiteId "
                              "FROM Sites WHERE Sites.SiteId IN (SELECT GroupXRef.AddressId FROM "
                              "GroupXRef WHERE GroupXRef.GroupId > ? AND GroupXRef.GroupType = ?) "
                              "ORDER BY Sites.SiteId FOR UPDATE)"),
                     "Update failed marking sites for protection.", kw_db,
                     {KEEP, REPORT_GROUP_FLOOR, GROUP_SITE_REPORT}))
    return;
  db_exec_query("DELETE FROM Pages WHERE Pages.SiteId IN (SELECT Sites.SiteId FROM Sites WHERE "
                "Sites.Protect = ?)",
                "Delete failed @delete old Pages.", kw_db, {REMOVE});
  db_exec_query("DELETE FROM GroupXRef WHERE (GroupXRef.GroupType = ? OR GroupXRef.GroupType = ?) "
                "AND GroupXRef.AddressId IN (SELECT Sites.SiteId FROM Sites WHERE "
                "Sites.Protect = ?)",
                "Delete failed @delete old Site GroupXRef.", kw_db,
                {GROUP_SITE_CONTROL, GROUP_SITE_REPORT, REMOVE});
  db_exec_query(by_store("DELETE FROM Sites WHERE Sites.Protect = ?",
                         "DELETE FROM Sites WHERE Sites.SiteId IN (SELECT Sites.SiteId FROM Sites "
                         "WHERE Sites.Protect = ? ORDER BY Sites.SiteId FOR UPDATE)"),
                "Delete failed @delete Sites not protected.", kw_db, {REMOVE});
}

// The same three steps; only external workstations ('E') can go, so every
// other one is kept, a row without LType included.
void cleanup_workstations(int oldest_date) {
  if (!db_exec_query(by_store("UPDATE Workstations SET Protect = ? WHERE Workstations.DateInt < ? AND "
                              "Workstations.UsageLevel = ? AND Workstations.MonitorLevel = ?",
                              "UPDATE Workstations SET Protect = ? WHERE Workstations.WorkstationId IN "
                              "(SELECT Workstations.WorkstationId FROM Workstations WHERE "
                              "Workstations.DateInt < ? AND Workstations.UsageLevel = ? AND "
                              "Workstations.MonitorLevel = ? ORDER BY Workstations.WorkstationId FOR UPDATE)"),
                     "Update failed marking possible Workstations for deleting.", kw_db,
                     {REMOVE, oldest_date, WS_UNRESTRICTED, MONITORED}))
    return;
  if (!db_exec_query(by_store("UPDATE Workstations SET Protect = ? WHERE Workstations.WorkstationId IN "
                              "(SELECT GroupXRef.AddressId FROM GroupXRef WHERE GroupXRef.GroupId > ? AND "
                              "GroupXRef.GroupType = ?)",
                              "UPDATE Workstations SET Protect = ? WHERE Workstations.WorkstationId IN "
                              "(SELECT Workstations.WorkstationId FROM Workstations WHERE "
                              "Workstations.WorkstationId IN (SELECT GroupXRef.AddressId FROM GroupXRef "
                              "WHERE GroupXRef.GroupId > ? AND GroupXRef.GroupType = ?) ORDER BY "
                              "Workstations.WorkstationId FOR UPDATE)"),
                     "Update failed marking Workstations for protection.", kw_db,
                     {KEEP, REPORT_GROUP_FLOOR, GROUP_WS_REPORT}))
    return;
  if (!db_exec_query(by_store("UPDATE Workstations SET Protect = ? WHERE Workstations.LType IS NULL OR "
                              "Workstations.LType <> ?",
                              "UPDATE Workstations SET Protect = ? WHERE Workstations.WorkstationId IN "
                              "(SELECT Workstations.WorkstationId FROM Workstations WHERE "
                              "Workstations.LType IS NULL OR Workstations.LType <> ? ORDER BY "
                              "Workstations.WorkstationId FOR UPDATE)"),
                     "Update failed marking local Workstations for protection.", kw_db,
                     {KEEP, "E"}))
    return;
  db_exec_query("DELETE FROM GroupXRef WHERE (GroupXRef.GroupType = ? OR GroupXRef.GroupType = ?) "
                "AND GroupXRef.AddressId IN (SELECT Workstations.WorkstationId FROM Workstations "
                "WHERE Workstations.Protect = ?)",
                "Delete failed @delete old Workstation GroupXRef.", kw_db,
                {GROUP_WS_CONTROL, GROUP_WS_REPORT, REMOVE});
  db_exec_query("DELETE FROM XRef WHERE XRef.WorkStationId IN (SELECT Workstations.WorkstationId "
                "FROM Workstations WHERE Workstations.Protect = ?)",
                "Delete failed @delete old Workstation XRef.", kw_db, {REMOVE});
  db_exec_query(by_store("DELETE FROM Workstations WHERE Workstations.Protect = ?",
                         "DELETE FROM Workstations WHERE Workstations.WorkstationId IN (SELECT "
                         "Workstations.WorkstationId FROM Workstations WHERE Workstations.Protect = ? "
                         "ORDER BY Workstations.WorkstationId FOR UPDATE)"),
                "Delete failed @delete Workstation not protected.", kw_db, {REMOVE});
}

// One statement a table instead of a statement per row: each row gets the
// count and sum of its access rows, 0 and 0 without any. The statement
// both reads the totals and writes them; its failure is logged as a failed
// write of the table's counters. The cached entries keep their counters.
int update_counters() {
  vprint("Updating access counters in workstations and sites tables.\n");
  if (db_is_postgres(kw_db)) {
    // Every row gets its count, 0 without access rows: nothing to clear
    // first. In the passes' order of the tables.
    vprint("Update Workstation Counters\n");
    recount_in_key_order("Workstations", "WorkstationId", "WorkStationId",
                         "Failed to update workstation counter.");
    vprint("Update Sites Counters\n");
    recount_in_key_order("Sites", "SiteId", "SiteId", "Failed to update site counter.");
    vprint("Update User Counters\n");
    recount_in_key_order("Userstat", "UserId", "UserId", "Failed to update user counter.");
    return 1;
  }
  vprint("Clearing old counters.\n");  db_exec_query("UPDATE Workstations SET Hits = ?, Blocked = ?", "Failed @clear_workstations",
                kw_db, {0, 0});
  db_exec_query("UPDATE Sites SET Hits = ?, Blocked = ?", "Failed @clear_sites", kw_db, {0, 0});
  db_exec_query("UPDATE Userstat SET Hits = ?, Blocked = ?", "Failed @clear_users", kw_db, {0, 0});
  plain_sleep(COUNTER_WAIT_MS);

  vprint("Update Workstation Counters\n");
  db_exec_query("UPDATE Workstations SET (Hits, Blocked) = (SELECT COUNT(XRef.ID), "
                "COALESCE(SUM(XRef.Violation), ?) FROM XRef WHERE XRef.WorkStationId = "
                "Workstations.WorkstationId)",
                "Failed to update workstation counter.", kw_db, {0});
  vprint("Update Sites Counters\n");
  db_exec_query("UPDATE Sites SET (Hits, Blocked) = (SELECT COUNT(XRef.ID), "
                "COALESCE(SUM(XRef.Violation), ?) FROM XRef WHERE XRef.SiteId = Sites.SiteId)",
                "Failed to update site counter.", kw_db, {0});
  vprint("Update User Counters\n");
  db_exec_query("UPDATE Userstat SET (Hits, Blocked) = (SELECT COUNT(XRef.ID), "
                "COALESCE(SUM(XRef.Violation), ?) FROM XRef WHERE XRef.UserId = Userstat.UserId)",
                "Failed to update user counter.", kw_db, {0});
  return 1;
}
