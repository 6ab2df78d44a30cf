// The pages. Each page first makes its data as JSON (the same answer the
// API gives under /api/), then its HTML from that data alone, so a page
// and its answer cannot drift apart.
#pragma once
#include <cstdint>
#include <initializer_list>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "reports/reports.h"
#include "store_read.h"

using json = nlohmann::json;

struct web_config {
  // A file's path or a postgresql:// URI, password and all: named in
  // every message only by store_name().
  std::string store;
  int busy_ms = 1500;
  std::string admin_program;
};

using web_params = std::multimap<std::string, std::string>;

struct web_request {
  const web_config *config = nullptr;
  const web_params *params = nullptr;
  std::string path_arg;  // the address or id in the page's path
  std::string path;      // the page's own path, where its actions come back to
  std::string token;     // the session's token, for action forms
};

struct web_answer {
  int status = 200;   // 200, 400, 404, 500 or 503
  std::string error;  // worded for the operator when status is not 200
  json data;
};

// Data makers (fill answer->data or set an error status).
void dashboard_data(const web_request &r, web_answer *a);
void report_data(report_kind kind, const web_request &r, web_answer *a);
void site_data(const web_request &r, web_answer *a);
void workstation_data(const web_request &r, web_answer *a);
void user_data(const web_request &r, web_answer *a);
void live_data(const web_request &r, web_answer *a);
void policy_data(const web_request &r, web_answer *a);

// HTML bodies from the data.
std::string dashboard_html(const json &d, const web_request &r);
std::string report_html(report_kind kind, const json &d, const web_request &r);
std::string site_html(const json &d, const web_request &r);
std::string workstation_html(const json &d, const web_request &r);
std::string user_html(const json &d, const web_request &r);
std::string live_html(const json &d, const web_request &r);
std::string policy_html(const json &d, const web_request &r);

// One report's data and HTML as plain functions, for the route tables.
template <report_kind K>
void report_data_of(const web_request &r, web_answer *a) {
  report_data(K, r, a);
}
template <report_kind K>
std::string report_html_of(const json &d, const web_request &r) {
  return report_html(K, d, r);
}

// ---- Shared by the pages.

// 1 when every parameter is one of allowed and none comes twice; else the
// answer gets 400.
int check_params(const web_request &r, std::initializer_list<const char *> allowed, web_answer *a);
// The value of a parameter, or empty.
std::string param(const web_request &r, const char *name);
// from, to, top, site, workstation and user as the request gives them
// (each only where allowed by the caller); 0 with a 400 answer when one is
// bad.
int read_filter(const web_request &r, report_filter *f, int default_top, web_answer *a);
json filter_json(const report_filter &f);

// Opens the store; 0 with the answer set when it cannot.
int open_store(const web_request &r, store_conn &c, web_answer *a);
// Sets the answer for a store status that is not STORE_OK; returns 0 then.
int store_ok(int status, const store_conn &c, web_answer *a);

// Runs a shared report into a JSON array of rows; 0 with the answer set.
int report_rows(store_conn &c, report_kind kind, const report_filter &f, json *rows, web_answer *a);

// The same for several reports read together (run_reports_db): (*rows)[i]
// holds the rows of requests[i].
int reports_rows(store_conn &c, const std::vector<report_request> &requests,
                 std::vector<json> *rows, web_answer *a);

// Sums the accesses and the blocked of rows.
json totals_of(const json &rows);

// The HTML of values the pages share.
std::string stamp_html(const json &stamp);  // date * 1000000 + time as "2024-05-01 09:30:15"
// A site's label: its busiest host name when it has one (host), else its
// name, with the address beside it.
std::string site_cell(const json &address, const json &name, const json &host = nullptr);
std::string workstation_cell(const json &address, const json &name);
std::string user_cell(const json &user);
// A workstation's MAC as stored, or "unknown" for the all-zero one.
std::string mac_html(const json &mac);  // {id, name} or null
std::string access_table(const json &accesses, bool with_site, bool with_workstation);
std::string days_chart(const char *title, const json &days);
// The filter form of a report or entity page.
std::string filter_form(const json &filter, bool with_top, bool with_entities);

// JSON as a response text: every '<', '>' and '&' as a \u escape, so the
// text holds no markup even when misread as HTML; bad UTF-8 replaced.
std::string json_text(const json &j);
