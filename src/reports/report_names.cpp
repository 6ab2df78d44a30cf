// Names for the rows of a report. A few rows are looked up one by one; a
// long report reads the whole table once instead (20 000 sites, or the
// pages of two weeks, in a few tens of milliseconds).
#include "reports/report_names.h"

#include <algorithm>
#include <functional>

namespace {

constexpr size_t LOOKUPS_AT_MOST = 256;

struct statement {
  sqlite3_stmt *st = nullptr;
  ~statement() { sqlite3_finalize(st); }
};

std::string text_of(sqlite3_stmt *st, int column) {
  const auto *p = reinterpret_cast<const char *>(sqlite3_column_text(st, column));
  if (!p) return {};
  return std::string(p, static_cast<size_t>(sqlite3_column_bytes(st, column)));
}

// The report rows each key names, in key order: (key, row index).
using rows_of_key = std::vector<std::pair<int64_t, size_t>>;

// Hands take each table row (its key in column 0) with the report rows
// it names: by one lookup a key (one_sql ends in "= ?"), or for many keys
// by one pass over the table in key order (all_sql orders by its integer
// key, which costs no sort), merged with the wanted keys.
int read_keyed(sqlite3 *db, const char *one_sql, const char *all_sql, rows_of_key wanted,
               const std::function<void(size_t row, sqlite3_stmt *)> &take, std::string *error) {
  if (wanted.empty()) return 1;
  std::sort(wanted.begin(), wanted.end());
  statement s;
  const bool one_by_one = wanted.size() <= LOOKUPS_AT_MOST;
  if (sqlite3_prepare_v2(db, one_by_one ? one_sql : all_sql, -1, &s.st, nullptr) != SQLITE_OK) {
    *error = sqlite3_errmsg(db);
    return 0;
  }
  size_t next = 0;  // the first wanted entry not yet matched
  int rc = SQLITE_DONE;
  if (one_by_one) {
    while (next < wanted.size() && rc == SQLITE_DONE) {
      const int64_t key = wanted[next].first;
      sqlite3_reset(s.st);
      sqlite3_bind_int64(s.st, 1, key);
      while ((rc = sqlite3_step(s.st)) == SQLITE_ROW)
        for (size_t i = next; i < wanted.size() && wanted[i].first == key; ++i)
          take(wanted[i].second, s.st);
      while (next < wanted.size() && wanted[next].first == key) ++next;
    }
  } else {
    while ((rc = sqlite3_step(s.st)) == SQLITE_ROW && next < wanted.size()) {
      const int64_t key = sqlite3_column_int64(s.st, 0);
      while (next < wanted.size() && wanted[next].first < key) ++next;
      for (size_t i = next; i < wanted.size() && wanted[i].first == key; ++i)
        take(wanted[i].second, s.st);
    }
    if (rc == SQLITE_ROW) rc = SQLITE_DONE;  // every wanted key was passed
  }
  if (rc != SQLITE_DONE) {
    *error = sqlite3_errmsg(db);
    return 0;
  }
  return 1;
}

int name_sites(sqlite3 *db, rows_of_key wanted, std::vector<report_row> *rows, bool with_name,
               std::string *error) {
  return read_keyed(
      db, "SELECT SiteId, SiteAddress, SiteName FROM Sites WHERE SiteId = ?",
      "SELECT SiteId, SiteAddress, SiteName FROM Sites ORDER BY SiteId", std::move(wanted),
      [&](size_t i, sqlite3_stmt *st) {
        (*rows)[i].site = text_of(st, 1);
        if (with_name) (*rows)[i].site_name = text_of(st, 2);
      },
      error);
}

int name_workstations(sqlite3 *db, rows_of_key wanted, std::vector<report_row> *rows,
                      std::string *error) {
  return read_keyed(
      db,
      "SELECT WorkstationId, WorkstationAddress, WorkstationName FROM Workstations WHERE "
      "WorkstationId = ?",
      "SELECT WorkstationId, WorkstationAddress, WorkstationName FROM Workstations ORDER BY "
      "WorkstationId",
      std::move(wanted),
      [&](size_t i, sqlite3_stmt *st) {
        (*rows)[i].workstation = text_of(st, 1);
        (*rows)[i].workstation_name = text_of(st, 2);
      },
      error);
}

}  // namespace

int name_rows(sqlite3 *db, report_kind kind, const std::vector<int64_t> &workstation_ids,
              std::vector<report_row> *rows, std::string *error) {
  rows_of_key by_id;
  by_id.reserve(rows->size());
  for (size_t i = 0; i < rows->size(); ++i) by_id.emplace_back((*rows)[i].id, i);
  switch (kind) {
    case report_kind::sites:
      return name_sites(db, std::move(by_id), rows, true, error);
    case report_kind::workstations:
      return name_workstations(db, std::move(by_id), rows, error);
    case report_kind::users:
      return read_keyed(
          db, "SELECT UserId, Name FROM Users WHERE UserId = ?",
          "SELECT UserId, Name FROM Users ORDER BY UserId", std::move(by_id),
          [&](size_t i, sqlite3_stmt *st) { (*rows)[i].user = text_of(st, 1); }, error);
    case report_kind::pages: {
      // A page names its site, and the site its address.
      rows_of_key by_site;
      if (!read_keyed(
              db, "SELECT PageId, PageTitle, SiteId FROM Pages WHERE PageId = ?",
              "SELECT PageId, PageTitle, SiteId FROM Pages ORDER BY PageId", std::move(by_id),
              [&](size_t i, sqlite3_stmt *st) {
                (*rows)[i].page = text_of(st, 1);
                by_site.emplace_back(sqlite3_column_int64(st, 2), i);
              },
              error))
        return 0;
      return name_sites(db, std::move(by_site), rows, false, error);
    }
    case report_kind::blocked: {
      rows_of_key by_workstation;
      for (size_t i = 0; i < rows->size() && i < workstation_ids.size(); ++i)
        by_workstation.emplace_back(workstation_ids[i], i);
      return name_sites(db, std::move(by_id), rows, true, error) &&
             name_workstations(db, std::move(by_workstation), rows, error);
    }
    case report_kind::days:
    case report_kind::hours:
      break;
  }
  return 1;
}
