// Hosts rows: one per site and host name the driver reported, counted with
// the access rows of the pass (Hits passed, Blocked blocked).
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>

#include "store/store.h"
#include "tracking/entity_db.h"
#include "tracking/entries.h"

namespace {

// The host rows this monitor found or made (site key, then name), as the
// pages are: their HostId on SQLite; on PostgreSQL in a pass 0, the row
// being made with the pass's end. A host row is never removed while its
// site is there. Bounded: emptied when full.
constexpr size_t KNOWN_HOSTS = 20000;
std::unordered_map<std::string, int32_t> known_hosts;

// A pass's increments of one host row: by HostId, or on PostgreSQL by
// site and name (the row may be made by this very pass).
struct host_counts {
  int32_t host_id = 0;
  int32_t site_id = 0;
  std::string name;
  int hits = 0, blocked = 0;
  int32_t date = 0;
};
std::map<std::string, host_counts> pending_hosts;

std::string_view host_name(const access_request *request) {
  return std::string_view(request->host_name, strnlen(request->host_name, sizeof request->host_name));
}

// The site's key as ten digits, then the name: the order rows are made and
// counted in.
std::string host_key(int32_t site_id, std::string_view name) {
  char site[16];
  std::snprintf(site, sizeof site, "%010d", site_id);
  std::string key(site);
  key.append(name);
  return key;
}

// *ran tells a select that could not run from one that found no row.
int32_t read_host_row(int32_t site_id, std::string_view name, bool *ran) {
  *ran = false;
  if (!db_open_table("select HostId from Hosts where SiteId = ? and HostName = ?",
                     "Select Failed @lookup_host_db", kw_db, {site_id, name}))
    return -1;
  *ran = true;
  int32_t id = -1;
  if (db_eof(kw_db) || !db_getint(kw_db, "HostId", &id)) id = -1;
  db_close_table(kw_db);
  return id;
}

}  // namespace

void forget_known_hosts() { known_hosts.clear(); }

int lookup_host_db(access_request *request) {
  request->host_id = 0;
  const std::string_view name = host_name(request);
  if (name.empty() || !request->site) return 1;
  const int32_t site_id = request->site->id;
  const std::string key = host_key(site_id, name);
  int32_t date = 0, time = 0;
  db_datetime_int(&date, &time);
  if (db_defers_writes(kw_db)) {
    // As the pages: made if missing at the pass's end in key order, no
    // read-back; the access row and the counts find it by site and name.
    if (known_hosts.size() >= KNOWN_HOSTS) known_hosts.clear();
    if (!known_hosts.emplace(key, 0).second) return 1;
    return db_exec_last("INSERT INTO Hosts (SiteId,HostName,FirstDate,DateInt) SELECT ?,?,?,? WHERE NOT "
                        "EXISTS (SELECT 1 FROM Hosts WHERE SiteId = ? AND HostName = ?) ON CONFLICT DO "
                        "NOTHING",
                        "Insert Failed @lookup_host_db", kw_db, "1H" + key,
                        {site_id, name, date, date, site_id, name})
               ? 1
               : -1;
  }
  const auto known = known_hosts.find(key);
  if (known != known_hosts.end() && known->second > 0) {
    request->host_id = known->second;
    return 1;
  }
  bool ran;
  int32_t id = read_host_row(site_id, name, &ran);
  if (id <= 0 && ran) {
    // Another monitor may make it meanwhile: the insert yields to it.
    db_new_row_turn(kw_db);
    if (!db_exec_query("INSERT INTO Hosts (SiteId,HostName,FirstDate,DateInt) values (?,?,?,?) "
                       "ON CONFLICT DO NOTHING",
                       "Insert Failed @lookup_host_db", kw_db, {site_id, name, date, date}))
      return -1;
    id = read_host_row(site_id, name, &ran);
  }
  if (id <= 0) return -1;
  if (known_hosts.size() >= KNOWN_HOSTS) known_hosts.clear();
  known_hosts[key] = id;
  request->host_id = id;
  return 1;
}

void count_host_access(const access_request *request, bool passed, bool deferring) {
  const std::string_view name = host_name(request);
  if (name.empty()) return;
  int32_t date = 0, time = 0;
  db_datetime_int(&date, &time);
  if (!deferring) {
    if (request->host_id < 1) return;
    db_exec_query(passed ? "UPDATE Hosts SET Hits = Hits + 1, DateInt = ? WHERE HostId = ?"
                         : "UPDATE Hosts SET Blocked = Blocked + 1, DateInt = ? WHERE HostId = ?",
                  "Update Failed @count_host_access", kw_db, {date, request->host_id});
    return;
  }
  if (request->host_id < 1 && !db_defers_writes(kw_db)) return;
  host_counts &c = pending_hosts[host_key(request->site->id, name)];
  c.host_id = request->host_id;
  c.site_id = request->site->id;
  if (c.name.empty()) c.name.assign(name);
  (passed ? c.hits : c.blocked) += 1;
  c.date = date;
}

void forget_host_counts() { pending_hosts.clear(); }

void write_host_counts() {
  // Increments, so that monitors sharing a store count exactly; on
  // PostgreSQL after the rows are made and with the other counters, at the
  // pass's end (after every table's, in key order): a host's row is every
  // monitor's, so it is locked only for that short end.
  for (const auto &[key, c] : pending_hosts) {
    if (c.host_id > 0)
      db_exec_last("UPDATE Hosts SET Hits = Hits + ?, Blocked = Blocked + ?, DateInt = ? WHERE HostId = ?",
                   "Update Failed @count_host_access", kw_db, "399" + key,
                   {c.hits, c.blocked, c.date, c.host_id});
    else
      db_exec_last("UPDATE Hosts SET Hits = Hits + ?, Blocked = Blocked + ?, DateInt = ? WHERE SiteId = ? "
                   "AND HostName = ?",
                   "Update Failed @count_host_access", kw_db, "399" + key,
                   {c.hits, c.blocked, c.date, c.site_id, c.name});
  }
  pending_hosts.clear();
}
