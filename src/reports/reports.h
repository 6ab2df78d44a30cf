// The read-only queries behind every report of the store: accesses counted
// by site, workstation, user, page, blocked pair, day, hour and host name,
// from XRef
// and the rows it names. vantrel-admin prints them; the web pages show the
// same rows. Every outside value (dates, addresses, names) is a bound
// parameter; the statement texts are fixed fragments.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "store/db.h"

enum class report_kind { sites, workstations, users, pages, blocked, days, hours, hosts };

// The report's name on a command line or in a page address ("sites"...);
// 1 and *kind set when name is one.
const char *report_name(report_kind kind);
int report_kind_from_name(std::string_view name, report_kind *kind);

// Which accesses a report counts. A zero date or an empty text sets no
// limit.
struct report_filter {
  int32_t from_date = 0;  // YYYYMMDD, first day counted
  int32_t to_date = 0;    // YYYYMMDD, last day counted
  // Only the n rows with the most accesses (the blocked report: the most
  // blocked accesses), most first; 0 keeps every row. Without it days and
  // hours come in time order, the others most first.
  int top = 0;
  // Addresses as the store holds them (Sites.SiteAddress,
  // Workstations.WorkstationAddress): dotted IPv4, or IPv6 in RFC 5952's
  // form; a text in another form matches no row (the tools write theirs
  // with store_ip_address_text).
  std::string site;
  std::string workstation;
  std::string user;         // Users.Name, exactly
};

// One row of a report. Which names are set depends on the report:
//   sites         site, site_name, host
//   workstations  workstation, workstation_name
//   users         user
//   pages         site, page, host
//   blocked       workstation, site, site_name, host (counts only blocked accesses)
//   days          date
//   hours         date, hour
//   hosts         host, site, site_name (the accesses with that HostId)
// The host of a sites, pages or blocked row is its site's busiest host
// name (Hosts, the most accesses counted), empty when the site has none.
// A name whose row is gone (a site removed while its accesses stay) is
// empty; the id says which row it was.
struct report_row {
  int64_t id = 0;  // SiteId, WorkstationId, UserId, PageId or HostId; 0 for days and hours
  std::string site, site_name;
  std::string workstation, workstation_name;
  std::string user;
  std::string page;
  std::string host;  // Hosts.HostName
  int32_t date = 0;  // YYYYMMDD
  int hour = -1;     // 0-23
  int64_t accesses = 0;  // its XRef rows: every recorded access, blocked ones included
  int64_t blocked = 0;   // of them, the accesses the driver stopped (Violation 1)
  // First and last access as date * 1000000 + time of day (HHMMSS); the
  // hours report leaves them 0.
  int64_t first = 0;
  int64_t last = 0;
};

// Runs the report on db, a connection of the store's database library
// (store/db.h) to either store, an SQLite file or a PostgreSQL database:
// 1 with the rows in *rows; 0 with *error saying which step failed (the
// statement's own failure is in the engine's log and in
// db_last_failure(db)). The one report runner: vantrel-admin prints its
// rows, vantrel-web shows them.
int run_report_db(DBHANDLE db, report_kind kind, const report_filter &filter,
                  std::vector<report_row> *rows, std::string *error);

// Several reports at once, each as run_report_db gives it (*rows one list
// a request, in their order): those read from the reports' counts share
// one statement, and one read of the accesses since the counts for every
// date range among them (a page that shows a day's hours and its top
// sites, workstations and users reads that day's later accesses once).
struct report_request {
  report_kind kind;
  report_filter filter;
};
int run_reports_db(DBHANDLE db, const std::vector<report_request> &requests,
                   std::vector<std::vector<report_row>> *rows, std::string *error);

// The statement run_report_db reads the report's access rows with on db,
// and its values in marker order (a text value views filter's text, so
// filter must outlive them): for a benchmark or a test that asks the
// engine how it reads them (SQLite's EXPLAIN QUERY PLAN). A date range
// on an SQLite file may cost two counts of index entries first, to
// choose how the range is read. 1 done, 0 with *error.
int report_statement(DBHANDLE db, report_kind kind, const report_filter &filter, std::string *sql,
                     std::vector<db_value> *values, std::string *error);
