// Recording one resolved access: its page row, the hit or blocked counters
// of workstation, site, proxy and user, one XRef row, the console feed,
// the usage events for the rules, and the keyword check that blocks a site
// automatically.
#include "tracking/record.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/logs.h"
#include "rules/events.h"
#include "store/store.h"
#include "tracking/entity_db.h"
#include "tracking/entries.h"
#include "tracking/host_blocks.h"
#include "tracking/policy.h"
#include "tracking/tracking.h"

record_event_fn record_event_observer = nullptr;

namespace {

void send_event(int event_type, int object_type, int object_id) {
  ev_process_event(event_type, 1.0, object_type, object_id);
  if (record_event_observer) record_event_observer(event_type, object_type, object_id);
}

bool passed(const access_request *request) { return request->status == ACCESS_PASSED; }

// One counter statement for workstations, sites and proxies; they differ
// only in names. SET names its columns unqualified, as SQLite and
// PostgreSQL require.
//
// A counter is written as an increment of the row, so that monitors
// sharing one store never overwrite each other's counts; but never below
// this monitor's own total, so that a row left behind by a failed update
// catches up with the next one, as when the total itself was written.
// With one monitor the row gets exactly its total either way.
struct counter_table {
  const char *hits_sql;     // hits twice, date, time, id
  const char *blocked_sql;  // blocked twice, date, time, id
  const char *error_text;
  const char *table;  // for a pass's added-up increments
  const char *key;
  int order;          // the place of the table in that write
  int object_type;  // OBJ_NONE: no events
  int access_event;
  int blocked_event;
};

constexpr counter_table CLIENT_COUNTERS = {
    "UPDATE Workstations SET Hits = CASE WHEN Hits + 1 > ? THEN Hits + 1 ELSE ? END, DateInt = ?, "
    "TimeInt = ? WHERE Workstations.WorkstationID = ?",
    "UPDATE Workstations SET Blocked = CASE WHEN Blocked + 1 > ? THEN Blocked + 1 ELSE ? END, DateInt = ?, "
    "TimeInt = ? WHERE Workstations.WorkstationID = ?",
    "Update Failed @update_clientcount_db",
    "Workstations",
    "WorkstationID",
    0,
    OBJ_WORKSTATION,
    EV_WS_ACCESS,
    EV_WS_BLOCKED,
};

constexpr counter_table SITE_COUNTERS = {
    "UPDATE Sites SET Hits = CASE WHEN Hits + 1 > ? THEN Hits + 1 ELSE ? END, DateInt = ?, TimeInt = ? WHERE "
    "Sites.SiteId = ?",
    "UPDATE Sites SET Blocked = CASE WHEN Blocked + 1 > ? THEN Blocked + 1 ELSE ? END, DateInt = ?, TimeInt = ? WHERE "
    "Sites.SiteId = ?",
    "Update Failed @update_sitecount_db",
    "Sites",
    "SiteId",
    1,
    OBJ_SITE,
    EV_SITE_ACCESS,
    EV_SITE_BLOCKED,
};

constexpr counter_table PROXY_COUNTERS = {
    "UPDATE Proxys SET Hits = CASE WHEN Hits + 1 > ? THEN Hits + 1 ELSE ? END, DateInt = ?, TimeInt = ? WHERE "
    "Proxys.ProxId = ?",
    "UPDATE Proxys SET Blocked = CASE WHEN Blocked + 1 > ? THEN Blocked + 1 ELSE ? END, DateInt = ?, TimeInt = ? WHERE "
    "Proxys.ProxId = ?",
    "Update Failed @update_Proxcount_db",
    "Proxys",
    "ProxId",
    2,
    OBJ_NONE,
    0,
    0,
};

constexpr int USERS_ORDER = 3;  // Userstat comes after the counter tables

// A pass's increments of one row, and this monitor's totals after them.
struct pending_counts {
  const counter_table *table = nullptr;  // null: a user's Userstat row
  int hits = 0, blocked = 0;
  int hits_total = 0, blocked_total = 0;
  int32_t date = 0, time = 0;
};
bool deferring = false;

// A PostgreSQL pass's access rows whose pages come with its end, in the
// order of their accesses.
struct xref_row {
  long long client, site;
  std::string text;
  long long user, violation, date, time, proxy;
  std::string host;  // its Hosts row found by site and name; empty: HostId 0
};
std::vector<xref_row> pending_xref;

// An array of PostgreSQL's text form, bound as one value: each element
// quoted, its quotes and backslashes escaped.
void append_array_text(std::string *out, std::string_view text) {
  out->push_back(out->empty() ? '{' : ',');
  out->push_back('"');
  for (char c : text) {
    if (c == '"' || c == '\\') out->push_back('\\');
    out->push_back(c);
  }
  out->push_back('"');
}
void append_array_number(std::string *out, long long n) {
  out->push_back(out->empty() ? '{' : ',');
  out->append(std::to_string(n));
}

// The pass's access rows in one statement, after its pages.
void write_pending_xref() {
  if (pending_xref.empty()) return;
  std::string arrays[9];
  for (const xref_row &r : pending_xref) {
    append_array_number(&arrays[0], r.client);
    append_array_number(&arrays[1], r.site);
    append_array_text(&arrays[2], r.text);
    append_array_number(&arrays[3], r.user);
    append_array_number(&arrays[4], r.violation);
    append_array_number(&arrays[5], r.date);
    append_array_number(&arrays[6], r.time);
    append_array_number(&arrays[7], r.proxy);
    append_array_text(&arrays[8], r.host);
  }
  for (std::string &a : arrays) a.push_back('}');
  pending_xref.clear();
  db_exec_last("INSERT INTO XRef (WorkStationId,SiteId,PageId,UserId,Violation,DateInt,TimeInt,ProxyId,"
               "HostId) SELECT r.w, r.s, (SELECT PageId FROM Pages WHERE Pages.SiteId = r.s AND "
               "Pages.PageTitle = r.t), r.u, r.v, r.d, r.tm, r.p, CASE WHEN r.h = '' THEN 0 ELSE "
               "COALESCE((SELECT HostId FROM Hosts WHERE Hosts.SiteId = r.s AND Hosts.HostName = "
               "r.h), 0) END FROM unnest(?::bigint[], ?::bigint[], ?::text[], ?::bigint[], "
               "?::bigint[], ?::bigint[], ?::bigint[], ?::bigint[], ?::text[]) WITH ORDINALITY "
               "AS r(w, s, t, u, v, d, tm, p, h, n) ORDER BY r.n",
               "Insert Failed @insert_pagexref_db", kw_db, "2",
               {arrays[0], arrays[1], arrays[2], arrays[3], arrays[4], arrays[5], arrays[6],
                arrays[7], arrays[8]});
}
// By table order, then key: the order the rows are written in.
std::map<std::pair<int, int>, pending_counts> pending;

void add_pending(const counter_table *t, int order, int id, bool hit, int hits_total,
                 int blocked_total) {
  pending_counts &p = pending[{order, id}];
  p.table = t;
  (hit ? p.hits : p.blocked) += 1;
  p.hits_total = hits_total;
  p.blocked_total = blocked_total;
  db_datetime_int(&p.date, &p.time);
}

// The statement of a pass's increments of one row: Hits, Blocked or both,
// each by n and never below this monitor's total (as one access's).
std::string added_up_sql(const counter_table &t, bool hits, bool blocked) {
  std::string sql = std::string("UPDATE ") + t.table + " SET ";
  if (hits) sql += "Hits = CASE WHEN Hits + ? > ? THEN Hits + ? ELSE ? END, ";
  if (blocked) sql += "Blocked = CASE WHEN Blocked + ? > ? THEN Blocked + ? ELSE ? END, ";
  sql += std::string("DateInt = ?, TimeInt = ? WHERE ") + t.table + "." + t.key + " = ?";
  return sql;
}

// On PostgreSQL a pass's increments go after its pages and access rows,
// with its COMMIT: a site's row is every monitor's, locked from the
// increment to the commit, so the others' passes wait only for that
// short end. Still in one order of table and key (pages and access rows
// lock no counter), so passes never wait on each other in a circle.
int write_counter(const char *sql, const char *error_text, int order, int id, db_params params) {
  char key[24];
  std::snprintf(key, sizeof key, "3%02d%010d", order, id);
  return db_exec_last(sql, error_text, kw_db, key, params);
}

void write_pending(int order, int id, const pending_counts &p) {
  if (!p.table) {
    write_counter("UPDATE Userstat SET DateInt=?, TimeInt=?, "
                  "Hits = CASE WHEN Hits + ? > ? THEN Hits + ? ELSE ? END, "
                  "Blocked = CASE WHEN Blocked + ? > ? THEN Blocked + ? ELSE ? END WHERE UserId = ?;",
                  "Update Failed @update_usercount_db", order, id,
                  {p.date, p.time, p.hits, p.hits_total, p.hits, p.hits_total, p.blocked,
                   p.blocked_total, p.blocked, p.blocked_total, id});
    return;
  }
  // The texts, made once each (the statement cache finds them by text).
  static std::map<std::pair<int, int>, std::string> texts;
  const bool hits = p.hits > 0, blocked = p.blocked > 0;
  std::string &sql = texts[{p.table->order, (hits ? 1 : 0) | (blocked ? 2 : 0)}];
  if (sql.empty()) sql = added_up_sql(*p.table, hits, blocked);
  const char *error_text = p.table->error_text;
  if (hits && blocked)
    write_counter(sql.c_str(), error_text, order, id,
                  {p.hits, p.hits_total, p.hits, p.hits_total, p.blocked, p.blocked_total, p.blocked,
                   p.blocked_total, p.date, p.time, id});
  else if (hits)
    write_counter(sql.c_str(), error_text, order, id,
                  {p.hits, p.hits_total, p.hits, p.hits_total, p.date, p.time, id});
  else
    write_counter(sql.c_str(), error_text, order, id,
                  {p.blocked, p.blocked_total, p.blocked, p.blocked_total, p.date, p.time, id});
}

// The in-memory counter moves even when the row update fails; the next
// update that runs writes the current total.
void count_access(const access_request *request, track_entry *entry, const counter_table &t) {
  int32_t date = 0, time = 0;
  db_datetime_int(&date, &time);
  const char *sql;
  int count;
  if (passed(request)) {
    count = ++entry->hits;
    sql = t.hits_sql;
  } else {
    count = ++entry->blocked;
    sql = t.blocked_sql;
    if (t.object_type != OBJ_NONE) send_event(t.blocked_event, t.object_type, entry->id);
  }
  if (deferring)
    add_pending(&t, t.order, entry->id, passed(request), entry->hits, entry->blocked);
  else
    db_exec_query(sql, t.error_text, kw_db, {count, count, date, time, entry->id});
  if (t.object_type != OBJ_NONE) send_event(t.access_event, t.object_type, entry->id);
}

// ASCII upper-case copy, cut to the output's size.
void upper_copy(char *out, size_t size, const char *in, size_t in_size) {
  size_t n = strnlen(in, in_size);
  if (n >= size) n = size - 1;
  for (size_t i = 0; i < n; ++i)
    out[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(in[i])));
  out[n] = '\0';
}

// The host name of the access, blocked by name: the other names on its
// address still pass.
void autoblock_host(access_request *request) {
  const std::string_view host(request->host_name,
                              strnlen(request->host_name, sizeof request->host_name));
  std::string pattern;
  if (!host_pattern_check(host, &pattern)) return;  // the driver could not block it by name
  logit(err_log, "AUTOBLOCK %s", pattern.c_str());
  block_host_db(pattern, 1);
  send_event(EV_SITE_AUTOBLOCK, OBJ_SITE, request->site->id);
}

bool host_already_blocked(const access_request *request) {
  std::string pattern;
  return host_pattern_check(std::string_view(request->host_name,
                                             strnlen(request->host_name, sizeof request->host_name)),
                            &pattern) &&
         host_is_blocked(pattern);
}

}  // namespace

void update_clientcount_db(access_request *request) {
  count_access(request, request->client, CLIENT_COUNTERS);
}

void update_sitecount_db(access_request *request) {
  count_access(request, request->site, SITE_COUNTERS);
}

void update_Proxcount_db(access_request *request) {
  track_entry *proxy = request->proxy;
  if (!proxy || proxy->id < 1) return;
  count_access(request, proxy, PROXY_COUNTERS);
}

void update_usercount_db(access_request *request) {
  track_entry *user = request->client ? request->client->user : nullptr;
  if (!user) return;
  int32_t date = 0, time = 0;
  db_datetime_int(&date, &time);
  if (passed(request)) {
    user->hits += 1;
  } else {
    user->blocked += 1;
    vprint("USER BLOCK\n");
    send_event(EV_USER_BLOCKED, OBJ_USER, user->id);
  }
  // The counter that moved is written as an increment, the other kept as
  // it is; neither below this monitor's total (as in count_access).
  const int hit = passed(request) ? 1 : 0;
  if (deferring)
    add_pending(nullptr, USERS_ORDER, user->id, hit == 1, user->hits, user->blocked);
  else
    db_exec_query("UPDATE Userstat SET DateInt=?, TimeInt=?, "
                "Hits = CASE WHEN Hits + ? > ? THEN Hits + ? ELSE ? END, "
                "Blocked = CASE WHEN Blocked + ? > ? THEN Blocked + ? ELSE ? END WHERE UserId = ?;",
                "Update Failed @update_usercount_db", kw_db,
                {date, time, hit, user->hits, hit, user->hits, 1 - hit, user->blocked, 1 - hit,
                 user->blocked, user->id});
  send_event(EV_USER_ACCESS, OBJ_USER, user->id);
}

void tracking_defer_counters() {
  pending.clear();
  pending_xref.clear();
  forget_host_counts();
  deferring = true;
}

void tracking_write_counters() {
  deferring = false;
  for (const auto &[row, counts] : pending) write_pending(row.first, row.second, counts);
  pending.clear();
  write_host_counts();
  write_pending_xref();
}

void insert_pagexref_db(access_request *request, int violation) {
  int32_t date = 0, time = 0;
  db_datetime_int(&date, &time);
  const track_entry *user = request->client->user;
  if (request->page_id == 0 && db_defers_writes(kw_db)) {
    // The page row comes with the pass's end (lookup_page_db): the access
    // row, after it, finds it by site and text, all the pass's access rows
    // in one statement (tracking_write_counters).
    pending_xref.push_back({request->client->id, request->site->id,
                            std::string(request->text, strnlen(request->text, sizeof request->text)),
                            user ? user->id : 0, violation, date, time,
                            request->proxy ? request->proxy->id : 0,
                            std::string(request->host_name,
                                        strnlen(request->host_name, sizeof request->host_name))});
    return;
  }
  db_exec_query("INSERT INTO XRef (WorkStationId,SiteId,PageId,UserId,Violation,DateInt,TimeInt,"
                "ProxyId,HostId) values (?,?,?,?,?,?,?,?,?);",
                "Insert Failed @insert_pagexref_db", kw_db,
                {request->client->id, request->site->id, request->page_id, user ? user->id : 0,
                 violation, date, time, request->proxy ? request->proxy->id : 0,
                 request->host_id});
}

void autoblock_site(access_request *request) {
  track_entry *site = request->site;
  if (AUTOBLOCK[0] == '\0' || (site->flags & (FLAG_RESTRICTED | FLAG_OPEN))) return;
  if (AUTOBLOCK_BY_HOST == 1 && request->host_name[0] != '\0' && host_already_blocked(request))
    return;

  char name[ENTRY_NAME_SIZE];
  char text[ACCESS_TEXT_SIZE];
  char words[BLOCKLIST_SIZE];
  upper_copy(name, sizeof name, site->name, sizeof site->name);
  upper_copy(text, sizeof text, request->text, sizeof request->text);
  upper_copy(words, sizeof words, BLOCKLIST, sizeof BLOCKLIST);
  const std::string_view name_view(name), text_view(text);
  // By host name, the keywords are looked for in the access's host name.
  const bool by_host = AUTOBLOCK_BY_HOST == 1 && request->host_name[0] != '\0';
  char host[ACCESS_HOST_NAME_SIZE] = "";
  if (by_host) upper_copy(host, sizeof host, request->host_name, sizeof request->host_name);
  const std::string_view host_view(host);

  std::string_view rest(words);
  while (!rest.empty()) {
    size_t end = rest.find('\n');
    std::string_view word = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (word.empty()) continue;
    // By host name the site's name is left out: it may be another name
    // on the same address.
    const std::string_view named = by_host ? host_view : name_view;
    if (named.find(word) == std::string_view::npos &&
        text_view.find(word) == std::string_view::npos)
      continue;

    if (by_host) {
      autoblock_host(request);
      return;
    }
    char address[IP_ADDRESS_TEXT_SIZE];
    format_ip_address(address, site->address);
    logit(err_log, "AUTOBLOCK %s", address);
    set_site_block_db(address, 1);
    site->flags |= FLAG_RESTRICTED;
    send_event(EV_SITE_AUTOBLOCK, OBJ_SITE, site->id);
    return;
  }
}

void print_access(access_request *request) {
  if (!verbose) return;
  int32_t date = 0, time = 0;
  db_datetime_int(&date, &time);
  const track_entry *c = request->client;
  const track_entry *s = request->site;
  char client_ip[IP_ADDRESS_TEXT_SIZE], client_mac[MAC_TEXT_SIZE], site_ip[IP_ADDRESS_TEXT_SIZE];
  format_ip_address(client_ip, c->address);
  format_mac(client_mac, c->mac);
  format_ip_address(site_ip, s->address);
  std::printf("%d [%s],%s,[%s]", request->status, client_ip, client_mac, site_ip);
  std::printf("Port(%d)  %d %d\n", request->port, date, time);
  std::printf("%.*s\n", static_cast<int>(strnlen(request->text, sizeof request->text)),
              request->text);
}

void record_access(access_request *request) {
  track_entry *client = request->client;
  track_entry *site = request->site;
  // Not tracked, not stored or not monitored: no trace at all.
  if (!client || !site || client->id < 1 || site->id < 1) return;
  if ((client->flags & FLAG_NOMON) || (site->flags & FLAG_NOMON)) return;

  if (lookup_page_db(request) < 1) return;
  if (lookup_host_db(request) < 1) request->host_id = 0;  // the access is kept without it

  update_clientcount_db(request);
  update_sitecount_db(request);
  if (request->host_id > 0 || db_defers_writes(kw_db))
    count_host_access(request, passed(request), deferring);
  if (request->proxy) update_Proxcount_db(request);
  if (client->user) update_usercount_db(request);

  insert_pagexref_db(request, passed(request) ? 0 : 1);
  tracking_report_access(request);

  autoblock_site(request);
  print_access(request);
}
