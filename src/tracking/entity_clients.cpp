// Workstations rows: read, or made for a newly seen workstation with the
// levels of its control group.
#include <cstdio>
#include <cstring>
#include <string>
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

#define CLIENT_ROW_COLUMNS                                                         \
  "select WorkstationId,WorkstationName,UsageLevel,Forcelog,MonitorLevel,"         \
  "Hits,Blocked,LType,Proxy from Workstations where "

// The open row into the entry; its LType in ltype.
void read_client_fields(track_entry *entry, char (&ltype)[8]) {
  int32_t id = -1, usage = 2, forcelog = 0, monitor = 1, hits = 0, blocked = 0, proxy = 0;
  ltype[0] = '\0';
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
}

int read_client_row(track_entry *entry, bool *ran) {
  char address[IP_ADDRESS_TEXT_SIZE];
  format_ip_address(address, entry->address);
  *ran = false;
  const int opened =
      store_by_sensor()
          ? db_open_table(CLIENT_ROW_COLUMNS "WorkStationAddress = ? AND Sensor = ?",
                          "Select Failed @get_clientid_db", kw_db, {address, store_sensor()})
          : db_open_table(CLIENT_ROW_COLUMNS "WorkStationAddress = ?",
                          "Select Failed @get_clientid_db", kw_db, {address});
  if (!opened) return -1;
  *ran = true;

  if (!db_eof(kw_db)) {
    char ltype[8];
    read_client_fields(entry, ltype);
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

// A local IPv6 address not in a row of its own is the workstation's whose
// row has its MAC, when that row is one: a dual-stack host's IPv6
// accesses, and those from its temporary addresses, count to the one
// row. The MAC's IPv4 rows are looked at first: two of them are a
// router's or a proxy's, or a host's that moved, and merge nothing; one
// is the host's own, even when its first access was over IPv6 and made an
// IPv6 row too. Without an IPv4 row, the MAC's one IPv6 row. A zero MAC
// merges nothing. The row's id (the entry read from it), or -1: a row of
// its own is to be made.
int merge_by_mac(track_entry *entry) {
  static const uint8_t NO_MAC[6] = {};
  if (ip_is_v4(entry->address) || is_local_address(entry->address) != 1 ||
      std::memcmp(entry->mac, NO_MAC, sizeof NO_MAC) == 0)
    return -1;
  char mac[MAC_TEXT_SIZE];
  format_mac(mac, entry->mac);
  track_entry found = *entry;
  char ltype[8] = "";
  bool unique = false;
  // An IPv6 text has a ':', an IPv4 one never. Two rows are enough to
  // know the MAC is not one workstation's.
  for (const char *family : {"NOT LIKE '%:%'", "LIKE '%:%'"}) {
    const std::string where = std::string("WorkStationMacAddress = ? AND WorkstationAddress ") + family;
    const int opened =
        store_by_sensor()
            ? db_open_table((CLIENT_ROW_COLUMNS + where + " AND Sensor = ? LIMIT 2").c_str(),
                            "Select Failed @merge_by_mac", kw_db, {mac, store_sensor()})
            : db_open_table((CLIENT_ROW_COLUMNS + where + " LIMIT 2").c_str(),
                            "Select Failed @merge_by_mac", kw_db, {mac});
    if (!opened) return -1;
    const bool any = !db_eof(kw_db);
    if (any) {
      read_client_fields(&found, ltype);
      db_nextrec(kw_db);
      unique = db_eof(kw_db) != 0;
    }
    db_close_table(kw_db);
    if (any) break;
  }
  if (!unique || found.id < 1 || ltype[0] != 'L') return -1;
  *entry = found;
  char text[IP_ADDRESS_TEXT_SIZE];
  format_ip_address(text, entry->address);
  vprint("Workstation [%s] is row %d by its MAC %s\n", text, entry->id, mac);
  // The row's restriction holds for this address too.
  if (entry->level != 0)
    device_write_ip(DEV_CLIENT_RESTRICT, entry->address, static_cast<uint32_t>(entry->level));
  return entry->id;
}

#undef CLIENT_ROW_COLUMNS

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
  if ((result = merge_by_mac(entry)) > 0) return result;

  char address[IP_ADDRESS_TEXT_SIZE];
  char mac[MAC_TEXT_SIZE];
  format_ip_address(address, entry->address);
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
