// Names for the rows of a report. A few rows are looked up one by one; a
// long report reads the whole table once instead (20 000 sites, or the
// pages of two weeks, in a few tens of milliseconds). Through the store's
// database library, so on either store.
#include "reports/report_names.h"

#include <algorithm>
#include <functional>

namespace {

constexpr size_t LOOKUPS_AT_MOST = 256;

// One table row as a lookup reads it: its key (column K), a text (A) and
// a second column (B) as text and as a number, read by their places.
struct named_row {
  int64_t key = 0;
  std::string a, b;
  int64_t b_number = 0;
};

void read_db_row(DBHANDLE db, named_row *r) {
  *r = named_row{};
  db_getint64_at(db, 0, &r->key);
  db_gettext_at(db, 1, &r->a);
  db_gettext_at(db, 2, &r->b);
  db_getint64_at(db, 2, &r->b_number);
}

// The report rows each key names, in key order: (key, row index).
using rows_of_key = std::vector<std::pair<int64_t, size_t>>;
using take_fn = std::function<void(size_t row, const named_row &)>;

// The library has one result set open at a time: a lookup is opened and
// closed per key.
int read_keyed_db(DBHANDLE db, const char *sql, bool one_by_one, const rows_of_key &wanted,
                  const take_fn &take, std::string *error) {
  const char *const failed = "Select failed @report names";
  named_row row;
  size_t next = 0;
  int ok = 1;
  if (one_by_one) {
    while (ok && next < wanted.size()) {
      const int64_t key = wanted[next].first;
      ok = db_open_table(sql, failed, db, {static_cast<long long>(key)});
      for (; ok && !db_eof(db); db_nextrec(db)) {
        read_db_row(db, &row);
        for (size_t i = next; i < wanted.size() && wanted[i].first == key; ++i)
          take(wanted[i].second, row);
      }
      if (ok && db_column_count(db) == 0) ok = 0;
      db_close_table(db);
      while (next < wanted.size() && wanted[next].first == key) ++next;
    }
  } else {
    ok = db_open_table(sql, failed, db);
    for (; ok && !db_eof(db) && next < wanted.size(); db_nextrec(db)) {
      read_db_row(db, &row);
      while (next < wanted.size() && wanted[next].first < row.key) ++next;
      for (size_t i = next; i < wanted.size() && wanted[i].first == row.key; ++i)
        take(wanted[i].second, row);
    }
    // A walk that broke leaves the result set closed, without columns.
    if (ok && db_column_count(db) == 0) ok = 0;
    db_close_table(db);
  }
  if (!ok) *error = "the store refused a query for the report's names";
  return ok;
}

// Hands take each table row with the report rows it names: by one lookup
// a key (one_sql ends in "= ?"), or for many keys by one pass over the
// table in key order (all_sql orders by its integer key, which costs no
// sort), merged with the wanted keys.
int read_keyed(DBHANDLE from, const char *one_sql, const char *all_sql,
               rows_of_key wanted, const take_fn &take, std::string *error) {
  if (wanted.empty()) return 1;
  std::sort(wanted.begin(), wanted.end());
  const bool one_by_one = wanted.size() <= LOOKUPS_AT_MOST;
  const char *sql = one_by_one ? one_sql : all_sql;
  return read_keyed_db(from, sql, one_by_one, wanted, take, error);
}

int name_sites(DBHANDLE from, rows_of_key wanted, std::vector<report_row> *rows,
               bool with_name, std::string *error) {
  return read_keyed(
      from, "SELECT SiteId AS K, SiteAddress AS A, SiteName AS B FROM Sites WHERE SiteId = ?",
      "SELECT SiteId AS K, SiteAddress AS A, SiteName AS B FROM Sites ORDER BY SiteId",
      std::move(wanted),
      [&](size_t i, const named_row &r) {
        (*rows)[i].site = r.a;
        if (with_name) (*rows)[i].site_name = r.b;
      },
      error);
}

// Each row's site's busiest host name, for the rows of the sites they
// name (by_site); nothing on a store without the Hosts table.
int name_site_hosts(DBHANDLE from, rows_of_key by_site, std::vector<report_row> *rows,
                    std::string *error) {
  std::string missing;
  const int has = db_has_tables(from, {"Hosts"}, &missing);
  if (has < 0) {
    *error = "the store refused a look at its tables";
    return 0;
  }
  if (has == 0) return 1;
  // The busiest first for each site: the first name a row is given stays.
  return read_keyed(
      from,
      "SELECT SiteId AS K, HostName AS A, Hits + Blocked AS B FROM Hosts WHERE SiteId = ? "
      "ORDER BY Hits + Blocked DESC, HostId",
      "SELECT SiteId AS K, HostName AS A, Hits + Blocked AS B FROM Hosts "
      "ORDER BY SiteId, Hits + Blocked DESC, HostId",
      std::move(by_site),
      [&](size_t i, const named_row &r) {
        if ((*rows)[i].host.empty()) (*rows)[i].host = r.a;
      },
      error);
}

int name_workstations(DBHANDLE from, rows_of_key wanted, std::vector<report_row> *rows,
                      std::string *error) {
  return read_keyed(
      from,
      "SELECT WorkstationId AS K, WorkstationAddress AS A, WorkstationName AS B FROM "
      "Workstations WHERE WorkstationId = ?",
      "SELECT WorkstationId AS K, WorkstationAddress AS A, WorkstationName AS B FROM "
      "Workstations ORDER BY WorkstationId",
      std::move(wanted),
      [&](size_t i, const named_row &r) {
        (*rows)[i].workstation = r.a;
        (*rows)[i].workstation_name = r.b;
      },
      error);
}

int name_rows_from(DBHANDLE from, report_kind kind,
                   const std::vector<int64_t> &workstation_ids, std::vector<report_row> *rows,
                   std::string *error) {
  rows_of_key by_id;
  by_id.reserve(rows->size());
  for (size_t i = 0; i < rows->size(); ++i) by_id.emplace_back((*rows)[i].id, i);
  switch (kind) {
    case report_kind::sites:
      return name_sites(from, by_id, rows, true, error) &&
             name_site_hosts(from, std::move(by_id), rows, error);
    case report_kind::workstations:
      return name_workstations(from, std::move(by_id), rows, error);
    case report_kind::users:
      return read_keyed(
          from, "SELECT UserId AS K, Name AS A, Name AS B FROM Users WHERE UserId = ?",
          "SELECT UserId AS K, Name AS A, Name AS B FROM Users ORDER BY UserId", std::move(by_id),
          [&](size_t i, const named_row &r) { (*rows)[i].user = r.a; }, error);
    case report_kind::pages: {
      // A page names its site, and the site its address.
      rows_of_key by_site;
      if (!read_keyed(
              from, "SELECT PageId AS K, PageTitle AS A, SiteId AS B FROM Pages WHERE PageId = ?",
              "SELECT PageId AS K, PageTitle AS A, SiteId AS B FROM Pages ORDER BY PageId",
              std::move(by_id),
              [&](size_t i, const named_row &r) {
                (*rows)[i].page = r.a;
                by_site.emplace_back(r.b_number, i);
              },
              error))
        return 0;
      return name_sites(from, by_site, rows, false, error) &&
             name_site_hosts(from, std::move(by_site), rows, error);
    }
    case report_kind::hosts: {
      // A host names its site, and the site its address.
      rows_of_key by_site;
      if (!read_keyed(
              from, "SELECT HostId AS K, HostName AS A, SiteId AS B FROM Hosts WHERE HostId = ?",
              "SELECT HostId AS K, HostName AS A, SiteId AS B FROM Hosts ORDER BY HostId",
              std::move(by_id),
              [&](size_t i, const named_row &r) {
                (*rows)[i].host = r.a;
                by_site.emplace_back(r.b_number, i);
              },
              error))
        return 0;
      return name_sites(from, std::move(by_site), rows, true, error);
    }
    case report_kind::blocked: {
      rows_of_key by_workstation;
      for (size_t i = 0; i < rows->size() && i < workstation_ids.size(); ++i)
        by_workstation.emplace_back(workstation_ids[i], i);
      return name_sites(from, by_id, rows, true, error) &&
             name_site_hosts(from, std::move(by_id), rows, error) &&
             name_workstations(from, std::move(by_workstation), rows, error);
    }
    case report_kind::days:
    case report_kind::hours:
      break;
  }
  return 1;
}

}  // namespace

int name_rows_db(DBHANDLE db, report_kind kind, const std::vector<int64_t> &workstation_ids,
                 std::vector<report_row> *rows, std::string *error) {
  return name_rows_from(db, kind, workstation_ids, rows, error);
}
