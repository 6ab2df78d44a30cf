// The driver's block list kept from filling with automatic blocks, and the
// removal of old events.
#include <cstdint>

#include "base/logs.h"
#include "platform/timing.h"
#include "store/store.h"
#include "tracking/maintenance.h"
#include "tracking/policy.h"

namespace {

constexpr int SITE_BLOCKED_BY_OPERATOR = 2;
constexpr int SITE_BLOCKED_AUTOMATICALLY = 3;
// The driver holds about this many blocks; beyond it the oldest automatic
// ones make room.
constexpr int BLOCK_LIST_ROOM = 1850;
// With this few automatic blocks, opening them would gain nothing.
constexpr int FEW_AUTOMATIC_BLOCKS = 25;
constexpr int OPENED_PER_PASS = 10;
constexpr int SITE_ADDRESS_CHARS = 29;
constexpr int OPEN_WAIT_MS = 100;
constexpr int MARKED_FOR_DELETION = 1;

// The number of sites at one UsageLevel; -1 when it could not be counted
// (the library has logged why).
int count_sites(const char *sql, int usage_level, const char *column) {
  if (!db_open_table(sql, "Failed counting autoblocked sites.", kw_db, {usage_level})) return -1;
  int32_t count = 0;
  try {
    if (db_eof(kw_db) || !db_getint(kw_db, column, &count)) count = 0;
  } catch (const db_read_error &) {
    count = 0;
  }
  db_close_table(kw_db);
  return count;
}

}  // namespace

void trim_autoblocked_sites() {
  const int automatic = count_sites(
      "SELECT COUNT(Sites.SiteId) AS ablock FROM Sites WHERE Sites.UsageLevel = ?",
      SITE_BLOCKED_AUTOMATICALLY, "ablock");
  const int by_operator = count_sites(
      "SELECT COUNT(Sites.SiteId) AS ublock FROM Sites WHERE Sites.UsageLevel = ?",
      SITE_BLOCKED_BY_OPERATOR, "ublock");
  // A count that failed is no count of 0: taken as one it would warn of a
  // list full of the operator's blocks, or open nothing, for no reason.
  if (automatic < 0 || by_operator < 0) return;
  logit(err_log, "User blocked [%d]  Auto blocked [%d]", by_operator, automatic);
  if (by_operator + automatic <= BLOCK_LIST_ROOM) return;
  if (automatic <= FEW_AUTOMATIC_BLOCKS) {
    logit(err_log,
          "Block list is getting full of user blocked sites(%d).  Autoblocking(%d) will be less "
          "effective.",
          by_operator, automatic);
    return;
  }

  // The addresses are taken first: the edits below need the one result set.
  char addresses[OPENED_PER_PASS][SITE_ADDRESS_CHARS + 1] = {};
  int taken = 0;
  if (db_open_table("SELECT Sites.SiteId, Sites.SiteAddress, Sites.UsageLevel, Sites.DateInt "
                    "FROM Sites WHERE Sites.UsageLevel = ? AND Sites.SiteAddress IS NOT NULL "
                    "ORDER BY Sites.DateInt, Sites.SiteId LIMIT ?",
                    "Failed to delete old autoblocked sites", kw_db,
                    {SITE_BLOCKED_AUTOMATICALLY, OPENED_PER_PASS})) {
    // The first ten rows, whatever their reads give: a row whose address
    // cannot be read is passed over, not made up for with an eleventh.
    try {
      for (int row = 0; row < OPENED_PER_PASS && !db_eof(kw_db); ++row, db_nextrec(kw_db))
        if (db_getchar(kw_db, "SiteAddress", addresses[taken], sizeof addresses[taken])) ++taken;
    } catch (const db_read_error &) {
      logit(err_log, "Error : Get Field failed @trim_autoblocked_sites");
    }
    db_close_table(kw_db);
  }

  // Before the caches exist (the start-up pass) flush_site finds no cache
  // and stops: the open has told the driver already, and the caches are
  // then filled from the rows.
  for (int i = 0; i < taken; ++i) {
    set_site_open_db(addresses[i]);
    plain_sleep(OPEN_WAIT_MS);
    flush_site(addresses[i]);
    logit(err_log, "Opened [%s]", addresses[i]);
  }
}

// Actions go first. Actions whose event is already gone (their delete
// failed on an earlier night while the events' succeeded) go with them,
// or nothing would ever remove them.
void cleanup_event(int oldest_date) {
  db_exec_query("DELETE FROM Action WHERE Action.EventId IN (SELECT Event.EventId FROM Event WHERE "
                "Event.\"Delete\" = ? OR Event.DateInt < ?) OR NOT EXISTS (SELECT 1 FROM Event "
                "WHERE Event.EventId = Action.EventId)",
                "Delete failed @cleanup_event (actions).", kw_db,
                {MARKED_FOR_DELETION, oldest_date});
  db_exec_query("DELETE FROM Event WHERE Event.\"Delete\" = ? OR Event.DateInt < ?",
                "Delete failed @cleanup_event (events).", kw_db,
                {MARKED_FOR_DELETION, oldest_date});
}
