// The sites and workstations whose state differs from the ordinary, read
// into their caches at start-up and told to the driver before the first
// access is seen.
#include "tracking/special_rows.h"

#include <cstring>

#include "base/address_text.h"
#include "base/ip_address.h"
#include "base/logs.h"
#include "device/channel.h"
#include "store/store.h"
#include "tracking/entries.h"
#include "tracking/row_levels.h"
#include "tracking/table.h"

namespace {

constexpr size_t ADDRESS_TEXT_SIZE = 52;  // the readers keep 51 characters
constexpr size_t LTYPE_SIZE = 8;

// A value that cannot be read (null) counts as `fallback`: for the levels,
// the ordinary state, as when the same row is read again later.
int32_t read_int(const char *column, int32_t fallback = 0) {
  int32_t value = fallback;
  if (!db_getint(kw_db, column, &value)) value = fallback;
  return value;
}

void read_name(const char *column, char *name) {
  if (!db_getchar(kw_db, column, name, ENTRY_NAME_SIZE)) name[0] = '\0';
}

// 0 when the address column cannot be read at all; -1 when it is null.
int read_address_text(const char *column, char *text) {
  try {
    if (!db_getchar(kw_db, column, text, ADDRESS_TEXT_SIZE)) {
      text[0] = '\0';
      return -1;
    }
    return 1;
  } catch (const db_read_error &) {
    return 0;
  }
}

// The cache entry of a row's address; none, with the row skipped and
// logged, when the text is no address (dotted or IPv6) or the cache is full.
track_entry *special_entry(idx_table *cache, const char *address_text, const char *kind) {
  ip_address address;
  if (!parse_ip_address(address_text, &address)) {
    logit(err_log, "Not a valid ip address [%s]", address_text);
    return nullptr;
  }
  auto *entry = static_cast<track_entry *>(table_insert(&address, cache));
  if (!entry) logit(err_log, "Error :Failed to allocate special %s cache entry.", kind);
  return entry;
}

// One Sites row into its entry; a blocked site is told to the driver.
void load_site_row(track_entry *entry, const char *address_text) {
  read_name("Sitename", entry->name);
  entry->id = read_int("SiteId");
  entry->hits = read_int("Hits");
  entry->blocked = read_int("Blocked");
  int32_t usage = read_int("UsageLevel", 1);
  int32_t monitor = read_int("MonitorLevel", 1);
  entry->type = ENTRY_SITE;
  apply_site_levels(entry, usage, monitor);
  if (entry->flags & FLAG_RESTRICTED) device_write_address(DEV_SITE_BLOCK, address_text, 2);
  if (entry->flags & FLAG_NOMON) vprint("SPECIAL SITE NOMON\n");
}

// One Workstations row into its entry; a nonzero level is told to the driver.
void load_client_row(track_entry *entry, const char *address_text) {
  read_name("WorkstationName", entry->name);
  entry->id = read_int("WorkstationId");
  int32_t usage = read_int("UsageLevel", 2);
  int32_t forcelog = read_int("Forcelog");
  int32_t monitor = read_int("MonitorLevel", 1);
  int32_t proxy = read_int("Proxy");
  entry->hits = read_int("Hits");
  entry->blocked = read_int("Blocked");
  logit(err_log, "%s %d %d", entry->name, entry->hits, entry->blocked);
  entry->type = proxy > 0 ? ENTRY_PROXY : ENTRY_WORKSTATION;
  apply_client_levels(entry, usage, forcelog, monitor);
  if (entry->level != 0) device_write_address(DEV_CLIENT_RESTRICT, address_text, entry->level);
}

}  // namespace

int read_special_sites(idx_table *cache) {
  if (!cache) return 0;
  if (!db_open_table("SELECT SiteId, SiteAddress, Sitename, Hits, Blocked, UsageLevel, MonitorLevel "
                     "FROM Sites WHERE MonitorLevel = 0 OR UsageLevel <> 1;",
                     "Select failed @read_special_sites", kw_db))
    return 0;
  int result = 1;
  try {
    for (; !db_eof(kw_db); db_nextrec(kw_db)) {
      char address_text[ADDRESS_TEXT_SIZE] = "";
      if (read_address_text("SiteAddress", address_text) == 0) {
        logit(err_log, "Error : Get Field failed @read_special_sites");
        result = 0;
        break;
      }
      track_entry *entry = special_entry(cache, address_text, "site");
      if (entry) load_site_row(entry, address_text);
    }
  } catch (const db_read_error &) {
    logit(err_log, "Error : Get Field failed @read_special_sites");
    result = 0;
  }
  db_close_table(kw_db);
  return result;
}

int read_special_clients(idx_table *cache) {
  if (!cache) return 0;
  // On a shared store the other monitors' workstations are theirs.
#define SPECIAL_CLIENTS_SQL                                                                 \
  "select WorkstationId,WorkstationAddress,WorkstationName,UsageLevel,Forcelog,"            \
  "MonitorLevel,Hits,Blocked,Proxy,LType from Workstations where (UsageLevel=1 "            \
  "OR Forcelog=1 OR MonitorLevel=0 OR Proxy=1)"
  const int opened = store_by_sensor()
                         ? db_open_table(SPECIAL_CLIENTS_SQL " AND Sensor = ?",
                                         "Select failed @read_special_clients", kw_db,
                                         {store_sensor()})
                         : db_open_table(SPECIAL_CLIENTS_SQL ";", "Select failed @read_special_clients",
                                         kw_db);
#undef SPECIAL_CLIENTS_SQL
  if (!opened) return 0;
  int result = 1;
  try {
    for (; !db_eof(kw_db); db_nextrec(kw_db)) {
      char address_text[ADDRESS_TEXT_SIZE] = "";
      if (read_address_text("WorkstationAddress", address_text) != 1) {
        logit(err_log, "Error : Get Field failed @read_special_clients");
        continue;
      }
      char ltype[LTYPE_SIZE] = "";
      if (!db_getchar(kw_db, "LType", ltype, sizeof ltype) || ltype[0] != 'L') continue;
      track_entry *entry = special_entry(cache, address_text, "client");
      if (entry) load_client_row(entry, address_text);
    }
  } catch (const db_read_error &) {
    logit(err_log, "Error : Get Field failed @read_special_clients");
    result = 0;
  }
  db_close_table(kw_db);
  return result;
}
