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
    "INSERT INTO Proxys (ProxAddress,ProxName,UsageLevel,MonitorLevel,FirstDate,DateInt,"
    "FirstTime,TimeInt,Proxy) values (?,?,?,1,?,?,?,?,0) ON CONFLICT DO NOTHING",
    "Insert Failed @lookup_proxy_db",
};

int get_proxid_db(track_entry *entry) {
  bool ran;
  return get_server_row(entry, PROXY_TABLE, &ran);
}

int lookup_proxy_db(track_entry *entry) {
  bool ran;
  int result = get_server_row(entry, PROXY_TABLE, &ran);
  if (result != -1 || !ran) return result;

  char address[IP_ADDRESS_TEXT_SIZE];
  format_ip_address(address, entry->address);
  result = insert_server_row(entry, PROXY_TABLE, address, 1);
  entry->id = result;
  return result;
}
