// Workstations rows: read, or made for a newly seen workstation with the
// levels of its control group.
#include <cstdio>
#include <cstring>
#include <string_view>

#include "base/logs.h"
#include "device/channel.h"
#include "store/store.h"
#include "tracking/entity_db.h"
#include "tracking/entity_rows.h"
#include "tracking/entries.h"
#include "tracking/masks.h"
#include "tracking/policy.h"
#include "tracking/row_levels.h"

namespace {

struct control_levels {
  int usage;
  int monitor;
};

// Control groups 1-4: unrestricted and monitored, restricted and
// monitored, restricted and not monitored, unrestricted and not monitored.
constexpr control_levels CONTROL_TABLE[4] = {{2, 1}, {1, 1}, {1, 0}, {2, 0}};

// A control value outside 1-4 (a GroupMask row or DEFAULT_WGROUP set to
// something else) names no levels; such a workstation gets those of group
// 1, unrestricted and monitored. Its control group row keeps the value.
const control_levels &levels_of(int control) {
  return CONTROL_TABLE[control >= 1 && control <= 4 ? control - 1 : 0];
}

int read_client_row(track_entry *entry, bool *ran) {
  char address[IP_TEXT_SIZE];
  format_ip(address, entry->address);
  *ran = false;
#define CLIENT_ROW_SQL                                                             \
  "select WorkstationId,WorkstationName,UsageLevel,Forcelog,MonitorLevel,"         \
  "Hits,Blocked,LType,Proxy from Workstations where WorkStationAddress = ?"
  const int opened =
      store_by_sensor()
          ? db_open_table(CLIENT_ROW_SQL " AND Sensor = ?", "Select Failed @get_clientid_db", kw_db,
                          {address, store_sensor()})
          : db_open_table(CLIENT_ROW_SQL, "Select Failed @get_clientid_db", kw_db, {address});
#undef CLIENT_ROW_SQL
  if (!opened) return -1;
  *ran = true;

  if (!db_eof(kw_db)) {
    int32_t id = -1, usage = 2, forcelog = 0, monitor = 1, hits = 0, blocked = 0, proxy = 0;
    char ltype[8] = "";
    if (!db_getint(kw_db, "WorkstationId", &id)) id = -1;
    db_getchar(kw_db, "WorkstationName", entry->name, sizeof entry->name);
    if (!db_getint(kw_db, "UsageLevel", &usage)) usage = 2;
    if (!db_getint(kw_db, "Forcelog", &forcelog)) forcelog = 0;
    if (!db_getint(kw_db, "MonitorLevel", &monitor)) monitor = 1;
    if (!db_getint(kw_db, "Hits", &hits)) hits = 0;
    if (!db_getint(kw_db, "Blocked", &blocked)) blocked = 0;
    if (!db_getchar(kw_db, "LType", ltype, sizeof ltype)) ltype[0] = '\0';
    if (!db_getint(kw_db, "Proxy", &proxy)) proxy = 0;

    entry->id = id;
    entry->hits = hits;
    entry->blocked = blocked;
    entry->type = proxy > 0 ? ENTRY_PROXY : ENTRY_WORKSTATION;
    apply_client_levels(entry, usage, forcelog, monitor);

    // An external workstation is read but not tracked while only the
    // local network is watched.
    if (ltype[0] != 'L' && WORKMODE == 1) {
      db_close_table(kw_db);
      return -2;
    }
  }
  db_close_table(kw_db);
  return entry->id;
}

}  // namespace

int get_clientid_db(track_entry *entry) {
  bool ran;
  return read_client_row(entry, &ran);
}

int lookup_client_db(track_entry *entry) {
  if (entry->id < 1) entry->id = -1;
  bool ran;
  int result = read_client_row(entry, &ran);
  if (result != -1 || !ran) {
    if (ran) entry->id = result;
    return result;
  }

  char address[IP_TEXT_SIZE];
  char mac[MAC_TEXT_SIZE];
  format_ip(address, entry->address);
  format_mac(mac, entry->mac);

  int control =
      entry->type == ENTRY_PROXY ? 3 : get_mask_control(&wkcnt_masks, entry->address);
  const control_levels levels = levels_of(control);

  char ltype[2] = "L";
  if (is_local_address(entry->address) != 1) {
    ltype[0] = 'E';
    if (WORKMODE == 1 && entry->type != ENTRY_PROXY) {
      entry->id = -2;
      return -2;
    }
  }

  entry->flags = 0;
  if (levels.usage == 1) {
    entry->flags = FLAG_RESTRICTED;
    device_write_address(DEV_CLIENT_RESTRICT, address, 2);
  }
  if (levels.monitor == 0) entry->flags |= FLAG_NOMON;

  char name[HOST_NAME_SIZE];
  entity_row_name(entry->address, address, name, sizeof name);
  set_new_entry_name(entry, address);

  int32_t date = 0, time = 0;
  db_datetime_int(&date, &time);
  // On an SQLite file the row is made as in files without the Sensor
  // column; on a shared store it names this monitor, and yields to a row
  // another monitor of the same name made meanwhile (read back below).
  const int inserted =
      store_by_sensor()
          ? db_exec_query("INSERT INTO WorkStations (WorkStationAddress,WorkStationMacAddress,"
                          "WorkStationName,MonitorLevel,UsageLevel,FirstDate,DateInt,FirstTime,"
                          "TimeInt,LType,Proxy,Sensor) values (?,?,?,?,?,?,?,?,?,?,0,?) "
                          "ON CONFLICT DO NOTHING",
                          "Insert Failed @lookup_client_db", kw_db,
                          {address, mac, name, levels.monitor, levels.usage, date, date, time,
                           time, ltype, store_sensor()})
          : db_exec_query("INSERT INTO WorkStations (WorkStationAddress,WorkStationMacAddress,"
                          "WorkStationName,MonitorLevel,UsageLevel,FirstDate,DateInt,FirstTime,"
                          "TimeInt,LType,Proxy) values (?,?,?,?,?,?,?,?,?,?,0)",
                          "Insert Failed @lookup_client_db", kw_db,
                          {address, mac, name, levels.monitor, levels.usage, date, date, time,
                           time, ltype});
  if (!inserted) return -1;

  result = read_client_row(entry, &ran);
  if (result > 0) {
    updategroupxref_db(&wkrpt_masks, entry->address, result);
    updategroupctl_db(control, 1, result);
  }
  entry->id = result;
  return result;
}
