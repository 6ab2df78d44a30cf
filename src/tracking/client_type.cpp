// The Workstations row asked at a login or logout: whether the driver must
// hold the workstation for a login.
#include "base/logs.h"
#include "device/channel.h"
#include "store/store.h"
#include "tracking/entries.h"
#include "tracking/tracking.h"

// Tells the driver whether a Forcelog workstation now needs a login: the 1
// goes into its level at logout and out of it at login. The entry's own
// level is left as it was loaded.
int set_client_type(track_entry *entry, int logout) {
  if (!entry) return 0;
  char address_text[IP_ADDRESS_TEXT_SIZE];
  format_ip_address(address_text, entry->address);
#define CLIENT_TYPE_SQL "SELECT UsageLevel, Forcelog FROM Workstations WHERE WorkstationAddress = ?"
  const int opened = store_by_sensor()
                         ? db_open_table(CLIENT_TYPE_SQL " AND Sensor = ?", "Select failed @set_client_type",
                                         kw_db, {address_text, store_sensor()})
                         : db_open_table(CLIENT_TYPE_SQL, "Select failed @set_client_type", kw_db,
                                         {address_text});
#undef CLIENT_TYPE_SQL
  if (!opened) return 0;
  try {
    if (!db_eof(kw_db)) {
      int32_t usage = 0, forcelog = 0;
      if (!db_getint(kw_db, "UsageLevel", &usage)) usage = 0;
      if (!db_getint(kw_db, "Forcelog", &forcelog)) forcelog = 0;
      uint32_t level = usage == 1 ? 2 : 0;
      if (logout) {
        entry->type = ENTRY_WORKSTATION;
        level += 1;
      } else {
        entry->type = ENTRY_CONSOLE_USER;
      }
      if (forcelog == 1) device_write_address(DEV_CLIENT_RESTRICT, address_text, level);
    }
  } catch (const db_read_error &) {
    logit(err_log, "Error : Get Field failed @set_client_type");
  }
  db_close_table(kw_db);
  return 1;
}
