// Read-only statements of the web pages that the shared reports do not
// hold. Outside values reach them only as bound parameters, integers as
// integers. Each runs unchanged on an SQLite file and on PostgreSQL; lists
// of texts are put in byte order here, as SQLite's binary collation
// orders them, whatever collation a PostgreSQL database was made with.
#include "queries.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/ip_address.h"

namespace {

// The rows the monitor makes for users it tracks by their logins carry
// this setup type; their Password is the login name, not a secret.
constexpr int64_t TRACKED_USER_SETUP_TYPE = 2;

const char *site_state(int64_t usage_level) {
  switch (usage_level) {
    case 2:
      return "blocked";
    case 3:
      return "auto-blocked";
    default:
      return "open";
  }
}

json site_json(const store_row &r, int col) {
  const int64_t usage = r.num(col + 3);
  return {{"id", r.num(col)},
          {"address", r.text(col + 1)},
          {"name", r.text(col + 2)},
          {"usage_level", usage},
          {"state", site_state(usage)},
          {"auto_block", usage == 0 ? "never" : "allowed"},
          {"monitored", r.num(col + 4) != 0},
          {"blocked_date", r.num(col + 5)},
          {"first_date", r.num(col + 6)},
          {"last_date", r.num(col + 7)}};
}
// The row's Hits and Blocked are left out: during the day Hits counts the
// passed accesses only, after the nightly recount every one, so they
// would disagree with the reports. Counts come from the XRef rows.
#define SITE_COLUMNS                                                                          \
  "s.SiteId, s.SiteAddress, s.SiteName, s.UsageLevel, s.MonitorLevel, s.BlockedDate, " \
  "s.FirstDate, s.DateInt"
// A site's accesses and, of them, the blocked ones, counted as the reports
// count them; for lists of a few sites.
#define SITE_COUNTS                                                                \
  "(SELECT COUNT(*) FROM XRef x WHERE x.SiteId = s.SiteId), "                      \
  "(SELECT COUNT(*) FROM XRef x WHERE x.SiteId = s.SiteId AND x.Violation = 1)"

json workstation_json(const store_row &r, int col) {
  return {{"id", r.num(col)},
          {"address", r.text(col + 1)},
          {"name", r.text(col + 2)},
          {"mac", r.text(col + 3)},
          {"restricted", r.num(col + 4) == 1},
          {"monitored", r.num(col + 5) != 0},
          {"login_required", r.num(col + 6) == 1},
          {"local", r.text(col + 7).substr(0, 1) == "L"},
          {"first_date", r.num(col + 8)},
          {"last_date", r.num(col + 9)}};
}
#define WORKSTATION_COLUMNS                                                             \
  "w.WorkstationId, w.WorkstationAddress, w.WorkstationName, w.WorkStationMacAddress, " \
  "w.UsageLevel, w.MonitorLevel, w.Forcelog, w.LType, w.FirstDate, w.DateInt"

// One access with the names of its rows; a row since deleted leaves its
// fields empty.
#define ACCESS_SELECT                                                                         \
  "SELECT x.ID, x.DateInt, x.TimeInt, x.Violation, w.WorkstationAddress, w.WorkstationName, " \
  "s.SiteAddress, s.SiteName, x.UserId, u.Name, p.PageTitle FROM XRef x "                     \
  "LEFT JOIN Workstations w ON w.WorkstationId = x.WorkStationId "                            \
  "LEFT JOIN Sites s ON s.SiteId = x.SiteId "                                                 \
  "LEFT JOIN Pages p ON p.PageId = x.PageId "                                                 \
  "LEFT JOIN Users u ON u.UserId = x.UserId AND x.UserId > 0 "

json access_json(const store_row &r) {
  json user = nullptr;
  if (r.num(8) > 0) user = {{"id", r.num(8)}, {"name", r.text(9)}};
  return {{"id", r.num(0)},
          {"date", r.num(1)},
          {"time", r.num(2)},
          {"verdict", r.num(3) ? "blocked" : "passed"},
          {"workstation", {{"address", r.text(4)}, {"name", r.text(5)}}},
          {"site", {{"address", r.text(6)}, {"name", r.text(7)}}},
          {"user", user},
          {"description", r.text(10)}};
}

int access_list(store_conn &c, const char *sql, db_params binds, json *out) {
  *out = json::array();
  return store_query(c, sql, binds, [&](const store_row &r) { out->push_back(access_json(r)); });
}

// Whether an address text is an IPv6 one, and its bytes.
bool ipv6_of(const std::string &text, ip_address *out) {
  return text.find(':') != std::string::npos &&
         parse_ip_address_n(text.data(), text.size(), out) && !ip_is_v4(*out);
}

// Rows in the byte order of their addresses, the IPv6 ones after the
// others in the order of their bytes; rows of one address as read.
void by_address(json *rows) {
  std::stable_sort(rows->begin(), rows->end(), [](const json &a, const json &b) {
    const std::string &x = a["address"].get_ref<const std::string &>();
    const std::string &y = b["address"].get_ref<const std::string &>();
    ip_address x6{}, y6{};
    const bool x_is_6 = ipv6_of(x, &x6), y_is_6 = ipv6_of(y, &y6);
    if (x_is_6 != y_is_6) return y_is_6;
    if (x_is_6) return std::memcmp(x6.bytes, y6.bytes, 16) < 0;
    return x < y;
  });
}

}  // namespace

int find_site(store_conn &c, const std::string &address, json *out) {
  *out = nullptr;
  return store_query(c,
                     "SELECT " SITE_COLUMNS
                     " FROM Sites s WHERE s.SiteAddress = ? "
                     "ORDER BY s.SiteId LIMIT 1",
                     {address}, [&](const store_row &r) { *out = site_json(r, 0); });
}

int find_workstation(store_conn &c, const std::string &address, json *out) {
  *out = nullptr;
  return store_query(c,
                     "SELECT " WORKSTATION_COLUMNS
                     " FROM Workstations w "
                     "WHERE w.WorkstationAddress = ? ORDER BY w.WorkstationId LIMIT 1",
                     {address}, [&](const store_row &r) { *out = workstation_json(r, 0); });
}

int find_user(store_conn &c, int64_t user_id, json *out) {
  *out = nullptr;
  return store_query(c,
                     "SELECT u.UserId, u.Name, u.CapabilityCode, u.FirstLogDate, u.LastLogDate "
                     "FROM Users u WHERE u.UserId = ? LIMIT 1",
                     {user_id}, [&](const store_row &r) {
                       *out = {{"id", r.num(0)},         {"name", r.text(1)},
                               {"capability", r.num(2)}, {"first_login", r.num(3)},
                               {"last_login", r.num(4)}};
                     });
}

int recent_accesses(store_conn &c, entity_kind kind, int64_t id, int32_t from, int32_t to,
                    int64_t limit, json *out) {
  const int64_t lo = from, hi = to ? to : 99991231;
#define RECENT_ACCESSES(column) \
  ACCESS_SELECT "WHERE x." column " = ? AND x.DateInt BETWEEN ? AND ? ORDER BY x.ID DESC LIMIT ?"
  const char *sql = kind == ENTITY_SITE          ? RECENT_ACCESSES("SiteId")
                    : kind == ENTITY_WORKSTATION ? RECENT_ACCESSES("WorkStationId")
                    : kind == ENTITY_USER        ? RECENT_ACCESSES("UserId")
                                                 : nullptr;
#undef RECENT_ACCESSES
  if (!sql) return STORE_FAILED;
  return access_list(c, sql, {id, lo, hi, limit}, out);
}

int accesses_after(store_conn &c, int64_t after, int64_t limit, json *out) {
  return access_list(c, ACCESS_SELECT "WHERE x.ID > ? ORDER BY x.ID LIMIT ?", {after, limit}, out);
}

int newest_accesses(store_conn &c, int64_t limit, json *out) {
  const int rc = access_list(c, ACCESS_SELECT "ORDER BY x.ID DESC LIMIT ?", {limit}, out);
  if (rc == STORE_OK) std::reverse(out->begin(), out->end());
  return rc;
}

int newest_access_id(store_conn &c, int64_t *out) {
  return store_query_int(c, "SELECT COALESCE(MAX(ID), 0) FROM XRef", {}, out);
}

int automatic_blocks(store_conn &c, int32_t since, json *out) {
  *out = json::array();
  return store_query(c,
                     "SELECT " SITE_COLUMNS ", " SITE_COUNTS
                     " FROM Sites s WHERE s.UsageLevel = 3 "
                     "AND s.BlockedDate >= ? ORDER BY s.BlockedDate DESC, s.SiteId DESC",
                     {static_cast<int64_t>(since)}, [&](const store_row &r) {
                       json site = site_json(r, 0);
                       site["accesses"] = r.num(8);
                       site["blocked"] = r.num(9);
                       out->push_back(std::move(site));
                     });
}

int policy_lists(store_conn &c, json *out) {
  json blocked = json::array(), unmonitored = json::array(), restricted = json::array();
  int rc = store_query(c,
                       "SELECT " SITE_COLUMNS
                       " FROM Sites s WHERE s.UsageLevel IN (2, 3) "
                       "ORDER BY s.SiteAddress",
                       {}, [&](const store_row &r) { blocked.push_back(site_json(r, 0)); });
  if (rc == STORE_OK)
    rc = store_query(c,
                     "SELECT " SITE_COLUMNS
                     " FROM Sites s WHERE s.MonitorLevel = 0 "
                     "ORDER BY s.SiteAddress",
                     {}, [&](const store_row &r) { unmonitored.push_back(site_json(r, 0)); });
  if (rc == STORE_OK)
    rc = store_query(c,
                     "SELECT " WORKSTATION_COLUMNS
                     " FROM Workstations w "
                     "WHERE w.UsageLevel = 1 OR w.Forcelog = 1 OR w.MonitorLevel = 0 "
                     "ORDER BY w.WorkstationAddress",
                     {}, [&](const store_row &r) { restricted.push_back(workstation_json(r, 0)); });
  std::vector<std::pair<std::string, std::string>> words;
  if (rc == STORE_OK)
    rc = store_query(c, "SELECT KeyWordGroup, KeyWord FROM KeyWords ORDER BY KeyWordGroup, KeyWord",
                     {}, [&](const store_row &r) { words.emplace_back(r.text(0), r.text(1)); });
  std::sort(words.begin(), words.end());
  json groups = json::array();
  for (const auto &[group, word] : words) {
    if (groups.empty() || groups.back()["group"] != group)
      groups.push_back({{"group", group}, {"words", json::array()}});
    groups.back()["words"].push_back(word);
  }
  // Host names blocked by name (the monitor writes them: vantrel-admin
  // host block), by pattern byte by byte: the stores' orders of a text
  // differ.
  json hosts = json::array();
  std::vector<std::pair<std::string, int64_t>> patterns;
  if (rc == STORE_OK)
    rc = store_query(c, "SELECT Pattern, DateInt FROM HostBlocks", {}, [&](const store_row &r) {
      patterns.emplace_back(r.text(0), r.num(1));
    });
  std::sort(patterns.begin(), patterns.end());
  for (const auto &[pattern, date] : patterns) hosts.push_back({{"pattern", pattern}, {"date", date}});
  std::string autoblock;
  if (rc == STORE_OK)
    rc = store_query(c, "SELECT Value FROM Parameter WHERE Parameter = 'AUTOBLOCK' LIMIT 1", {},
                     [&](const store_row &r) { autoblock = r.text(0); });
  if (rc != STORE_OK) return rc;
  by_address(&blocked);
  by_address(&unmonitored);
  by_address(&restricted);
  *out = {{"blocked_sites", blocked},
          {"unmonitored_sites", unmonitored},
          {"special_workstations", restricted},
          {"blocked_hosts", hosts},
          {"keyword_groups", groups},
          {"autoblock_group", autoblock}};
  return STORE_OK;
}

int signin_rows(store_conn &c, const std::string &name, std::vector<signin_row> *out) {
  out->clear();
  return store_query(c,
                     "SELECT UserId, Password FROM Users WHERE Name = ? AND "
                     "COALESCE(SetupType, 0) <> ? ORDER BY UserId",
                     {name, TRACKED_USER_SETUP_TYPE}, [&](const store_row &r) {
                       out->push_back({r.num(0), r.text(1)});
                     });
}
