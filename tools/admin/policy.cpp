// Site and workstation policy, through the running monitor: it holds the
// block and restriction state in its caches and in the capture driver, so
// these commands go to it as the console's commands, and need it running.
//
// Blocking, opening and not monitoring a site are the monitor's own edits
// (the console's block, open and nomon): it changes the row, the control
// group, its cache and the driver together. For monitoring a site again
// and for restricting or opening a workstation the console has no edit;
// the tool changes the row (and the control group) and then has the
// monitor refresh its cache and the driver from the row (the console's
// flush-site and flush-client).
#include <chrono>
#include <cstdio>
#include <thread>

#include "admin.h"
#include "args.h"
#include "console/link.h"
#include "monitor_link.h"
#include "platform/paths.h"
#include "proto/console_records.h"
#include "store_open.h"

namespace {

// The monitor changes the row as soon as it takes the command.
constexpr auto CONFIRM_WAIT = std::chrono::milliseconds(3000);
constexpr auto CONFIRM_STEP = std::chrono::milliseconds(20);

enum : int { SITE_OPEN_GROUP = 5, SITE_CONTROL = 2, SITE_REPORT = 4 };

int no_monitor(const admin_call &call) {
  return failure(call, "no monitor is running (there is no command queue " +
                           queue_name(COMMAND_QUEUE) + "); nothing was changed");
}

// The site's row, made when it has none, as the monitor makes one at a
// site's first access (named by its address: the tool looks nothing up),
// with its control group and the report groups its masks give. A site the
// monitor would block or stop monitoring without a row would be opened
// again by the refresh that follows, and forgotten at the next start.
int ensure_site_row(const admin_call &call, admin_store &store, const std::string &address,
                    bool *made) {
  *made = false;
  write_transaction tx(store);
  long long id = -1;
  if (!tx.begin() ||
      !sql_int(store, "SELECT SiteId FROM Sites WHERE SiteAddress = ?", {address}, -1, &id))
    return failure(call, store_failure(store, "write"));
  if (id >= 0) return EXIT_DONE;
  int date = 0, time = 0;
  today_and_now(&date, &time);
  // A monitor sharing a PostgreSQL store may make the row meanwhile (the
  // address is a unique key): then its row is the site's, and it placed
  // the row in its groups itself.
  int added = 0;
  if (!sql_run(store,
               "INSERT INTO Sites (SiteAddress, SiteName, UsageLevel, MonitorLevel, FirstDate, "
               "FirstTime, DateInt, TimeInt, Proxy) VALUES (?, ?, 1, 1, ?, ?, ?, ?, 0) "
               "ON CONFLICT DO NOTHING",
               {address, address, date, time, date, time}, &added) ||
      !sql_int(store, "SELECT SiteId FROM Sites WHERE SiteAddress = ?", {address}, -1, &id))
    return failure(call, store_failure(store, "write"));
  if (added == 0) return EXIT_DONE;
  if (!sql_run(store, "INSERT INTO GroupXRef (GroupId, AddressId, GroupType) VALUES (?, ?, ?)",
               {SITE_OPEN_GROUP, id, SITE_CONTROL}))
    return failure(call, store_failure(store, "write"));
  std::vector<std::pair<std::string, long long>> masks;
  if (!sql_rows(store, "SELECT GroupMask, GroupId FROM GroupMask WHERE GroupType = ?",
                {SITE_REPORT}, [&](const store_row &row) {
                  masks.emplace_back(row.text(0), row.integer(1));
                }))
    return failure(call, store_failure(store, "write"));
  const std::string mask_address = mask_address_of(address);
  for (const auto &[mask, group] : masks) {
    if (!mask_matches_address(mask, mask_address)) continue;
    if (!sql_run(store, "INSERT INTO GroupXRef (GroupId, AddressId, GroupType) VALUES (?, ?, ?)",
                 {group, id, SITE_REPORT}))
      return failure(call, store_failure(store, "write"));
  }
  if (!tx.commit()) return failure(call, store_failure(store, "write"));
  *made = true;
  return EXIT_DONE;
}

// Waits until the query gives the value: the monitor's edit is in the row.
bool row_shows(admin_store &store, const char *sql, const std::string &address, long long value) {
  const auto end = std::chrono::steady_clock::now() + CONFIRM_WAIT;
  for (;;) {
    long long v = -1;
    if (sql_int(store, sql, {address}, -1, &v) && v == value) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(CONFIRM_STEP);
  }
}

// What a failure line adds about the store.
const char *const STORE_CHANGED = "; the store is changed: takes effect when the monitor restarts";
const char *const NOTHING_CHANGED = "; nothing was changed";
const char *const ROW_ADDED = "; only the site's row was added to the store";

int send(const admin_call &call, std::string_view command, const std::string &address,
         const char *if_not_taken, delivery_result *result) {
  std::string error;
  const std::vector<uint8_t> message = console_message(command, {address}, &error);
  if (message.empty()) return failure(call, error);
  *result = deliver(message);
  if (result->status == delivery::taken) return EXIT_DONE;
  return failure(call, result->text + if_not_taken);
}

struct site_edit {
  const char *name;       // the tool's word
  const char *console;    // the console's command
  const char *check_sql;  // the row once the monitor has made the edit
  long long value;
  const char *done;
};

const site_edit SITE_EDITS[] = {
    {"block", "block", "SELECT UsageLevel FROM Sites WHERE SiteAddress = ?", 2, "blocked"},
    {"open", "open", "SELECT UsageLevel FROM Sites WHERE SiteAddress = ?", 1, "opened"},
    {"nomon", "nomon", "SELECT MonitorLevel FROM Sites WHERE SiteAddress = ?", 0,
     "no longer monitored"},
};

int site_monitor(const admin_call &call, admin_store &store, const std::string &address) {
  write_transaction tx(store);
  int changed = 0;
  // Back to the control group of its use: blocked (6) or open (5).
  if (!tx.begin() ||
      !sql_run(store, "UPDATE Sites SET MonitorLevel = 1 WHERE SiteAddress = ?", {address},
               &changed) ||
      !sql_run(store,
               "UPDATE GroupXRef SET GroupId = CASE WHEN (SELECT UsageLevel FROM Sites WHERE "
               "SiteId = GroupXRef.AddressId) IN (2, 3) THEN 6 ELSE 5 END WHERE GroupType = 2 "
               "AND GroupId = 7 AND AddressId IN (SELECT SiteId FROM Sites WHERE SiteAddress = ?)",
               {address}) ||
      !tx.commit())
    return failure(call, store_failure(store, "write"));
  if (changed == 0) {
    std::printf("site %s is not in the store: the monitor records it as any new site\n",
                address.c_str());
    return EXIT_DONE;
  }
  delivery_result r;
  if (int rc = send(call, "flush-site", address, STORE_CHANGED, &r)) return rc;
  std::printf("site %s: monitored again (%s)\n", address.c_str(), r.text.c_str());
  return EXIT_DONE;
}

}  // namespace

int cmd_site(admin_call &call) {
  const std::string_view action = call.command->name;
  std::string address;
  if (std::string e = check_address("ADDRESS", call.args[0], &address); !e.empty())
    return usage_error(call, e);
  admin_store store;
  if (int rc = open_store(call, true, &store)) return rc;
  if (!monitor_queue_exists()) return no_monitor(call);
  // A queue of another account is refused before anything is changed.
  if (link_error e = check_command_queue()) return failure(call, e.text + NOTHING_CHANGED);
  if (action == "monitor") return site_monitor(call, store, address);

  const site_edit *edit = nullptr;
  for (const site_edit &e : SITE_EDITS)
    if (action == e.name) edit = &e;
  if (!edit) return failure(call, "no such site command");
  bool made = false;
  if (action != "open")
    if (int rc = ensure_site_row(call, store, address, &made)) return rc;
  long long rows = 0;
  sql_int(store, "SELECT COUNT(*) FROM Sites WHERE SiteAddress = ?", {address}, 0, &rows);
  delivery_result r;
  if (int rc = send(call, edit->console, address, made ? ROW_ADDED : NOTHING_CHANGED, &r))
    return rc;
  if (rows && !row_shows(store, edit->check_sql, address, edit->value))
    return failure(call, "the monitor took the command, but the store does not show it");
  std::printf("site %s %s (%s)\n", address.c_str(), edit->done, r.text.c_str());
  if (made) note(call, "it was not in the store: added as a site named by its address");
  if (!rows) note(call, "it is not in the store: the driver was told");
  return EXIT_DONE;
}

int cmd_workstation(admin_call &call) {
  const bool restrict_it = std::string_view(call.command->name) == "restrict";
  std::string address;
  if (std::string e = check_address("ADDRESS", call.args[0], &address); !e.empty())
    return usage_error(call, e);
  admin_store store;
  if (int rc = open_store(call, true, &store)) return rc;
  if (!monitor_queue_exists()) return no_monitor(call);
  // A queue of another account is refused before anything is changed.
  if (link_error e = check_command_queue()) return failure(call, e.text + NOTHING_CHANGED);

  write_transaction tx(store);
  int changed = 0;
  // On a PostgreSQL store, which several monitors share, a workstation's
  // row is the one of this host's monitor (an address at two sites is two
  // workstations); a file has one monitor and finds it by address alone,
  // as in files made before the Sensor column.
  const bool by_sensor = store_is_postgres(store);
  const std::string sensor = by_sensor ? monitor_sensor() : std::string();
  const std::string row = by_sensor ? "WorkstationAddress = ? AND Sensor = ?"
                                     : "WorkstationAddress = ?";
  const std::string usage_sql = "UPDATE Workstations SET UsageLevel = ? WHERE " + row;
  // The control group keeps its monitoring half: 1 <-> 2, 4 <-> 3.
  const std::string group_sql =
      std::string("UPDATE GroupXRef SET GroupId = CASE GroupId ") +
      (restrict_it ? "WHEN 1 THEN 2 WHEN 4 THEN 3" : "WHEN 2 THEN 1 WHEN 3 THEN 4") +
      " ELSE GroupId END WHERE GroupType = 1 AND AddressId IN (SELECT WorkstationId FROM "
      "Workstations WHERE " + row + ")";
  const int usage = restrict_it ? 1 : 2;
  if (!tx.begin()) return failure(call, store_failure(store, "write"));
  const bool updated =
      by_sensor ? sql_run(store, usage_sql.c_str(), {usage, address, sensor}, &changed) &&
                      sql_run(store, group_sql.c_str(), {address, sensor})
                : sql_run(store, usage_sql.c_str(), {usage, address}, &changed) &&
                      sql_run(store, group_sql.c_str(), {address});
  if (!updated) return failure(call, store_failure(store, "write"));
  if (changed == 0)
    return failure(call, "there is no workstation " + address +
                             " in the store (the monitor adds one at its first access); nothing "
                             "was changed");
  if (!tx.commit()) return failure(call, store_failure(store, "write"));
  delivery_result r;
  if (int rc = send(call, "flush-client", address, STORE_CHANGED, &r)) return rc;
  std::printf("workstation %s %s (%s)\n", address.c_str(),
              restrict_it ? "restricted" : "opened", r.text.c_str());
  return EXIT_DONE;
}
