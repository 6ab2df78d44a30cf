// Proxys rows: stored like sites, without driver records or group rows.
#include <cstdio>
#include <string_view>

#include "store/store.h"
#include "tracking/entity_db.h"
#include "tracking/entity_rows.h"
#include "tracking/entries.h"

const server_table PROXY_TABLE = {
    "select ProxId, Hits, Blocked, ProxName,UsageLevel,MonitorLevel from Proxys where "
    "ProxAddress = ?",
    "Select Failed @get_proxid_db",
    "ProxId",
    "ProxName",
    ENTRY_PROXY,
    "PROX BLOCK\n",
    "PROX NOMON %d\n",
};

int get_proxid_db(track_entry *entry) {
  bool ran;
  return get_server_row(entry, PROXY_TABLE, &ran);
}

int lookup_proxy_db(track_entry *entry) {
  bool ran;
  int result = get_server_row(entry, PROXY_TABLE, &ran);
  if (result != -1 || !ran) return result;

  char address[IP_TEXT_SIZE];
  format_ip(address, entry->address);
  char name[HOST_NAME_SIZE];
  entity_row_name(entry->address, address, name, sizeof name);

  int32_t date = 0, time = 0;
  db_datetime_int(&date, &time);
  char sql[384];
  std::snprintf(sql, sizeof sql,
                "INSERT INTO Proxys (ProxAddress,ProxName,UsageLevel,MonitorLevel,FirstDate,"
                "DateInt,FirstTime,TimeInt,Proxy) values (?,?,1,1,%d,%d,%d,%d,0)",
                date, date, time, time);
  int inserted = db_exec_query(sql, "Insert Failed @lookup_proxy_db", kw_db,
                               {std::string_view(address), std::string_view(name)});
  set_new_entry_name(entry, name);
  if (!inserted) {
    entry->id = -1;
    return -1;
  }

  entry->flags = 0;
  result = get_proxid_db(entry);
  entry->id = result;
  return result;
}
