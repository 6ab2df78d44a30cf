// The report pages: the shared reports with their filters, one table each,
// and a chart for the days and hours.
#include "html.h"
#include "pages.h"
#include "params.h"

namespace {

constexpr int LIST_TOP = 50;

}  // namespace

void report_data(report_kind kind, const web_request &r, web_answer *a) {
  if (!check_params(r, {"from", "to", "top", "site", "workstation", "user"}, a)) return;
  report_filter f;
  const bool timeline = kind == report_kind::days || kind == report_kind::hours;
  if (!read_filter(r, &f, timeline ? 0 : LIST_TOP, a)) return;
  store_conn c;
  if (!open_store(r, c, a)) return;
  json rows;
  if (!report_rows(c, kind, f, &rows, a)) return;
  a->data = {{"report", report_name(kind)}, {"filter", filter_json(f)}, {"rows", rows}};
}

std::string report_html(report_kind kind, const json &d, const web_request &) {
  std::string out = filter_form(d["filter"], true, true);
  const json &rows = d["rows"];
  std::vector<std::vector<std::string>> cells;
  std::vector<std::string> head;
  auto counts = [](const json &row, std::vector<std::string> &c) {
    c.push_back(html_value(row["accesses"]));
    c.push_back(html_value(row["blocked"]));
  };
  auto times = [](const json &row, std::vector<std::string> &c) {
    c.push_back(stamp_html(row["first"]));
    c.push_back(stamp_html(row["last"]));
  };
  switch (kind) {
    case report_kind::sites:
    case report_kind::workstations:
    case report_kind::users:
      head = {kind == report_kind::sites   ? "Site"
              : kind == report_kind::users ? "User"
                                           : "Workstation",
              "Accesses", "Blocked", "First", "Last"};
      for (const json &row : rows) {
        std::vector<std::string> c;
        c.push_back(kind == report_kind::sites   ? site_cell(row["address"], row["name"], row["host"])
                    : kind == report_kind::users ? user_cell(row)
                                                 : workstation_cell(row["address"], row["name"]));
        counts(row, c);
        times(row, c);
        cells.push_back(std::move(c));
      }
      break;
    case report_kind::pages:
      head = {"Site", "Page", "Accesses", "Blocked", "First", "Last"};
      for (const json &row : rows) {
        std::vector<std::string> c = {site_cell(row["site"], nullptr, row["host"]), html_value(row["title"])};
        counts(row, c);
        times(row, c);
        cells.push_back(std::move(c));
      }
      break;
    case report_kind::blocked:
      head = {"Workstation", "Site", "Blocked", "First", "Last"};
      for (const json &row : rows) {
        std::vector<std::string> c = {
            workstation_cell(row["workstation"]["address"], row["workstation"]["name"]),
            site_cell(row["site"]["address"], row["site"]["name"], row["host"]),
            html_value(row["blocked"])};
        times(row, c);
        cells.push_back(std::move(c));
      }
      break;
    case report_kind::hosts:
      head = {"Host", "Site", "Accesses", "Blocked", "First", "Last"};
      for (const json &row : rows) {
        std::vector<std::string> c = {html_value(row["host"]),
                                      site_cell(row["site"], row["site_name"])};
        counts(row, c);
        times(row, c);
        cells.push_back(std::move(c));
      }
      break;
    case report_kind::days:
      out += days_chart("Accesses per day", rows);
      head = {"Day", "Accesses", "Blocked", "First", "Last"};
      for (const json &row : rows) {
        std::vector<std::string> c = {html_escape(date_text(row["date"].get<int64_t>()))};
        counts(row, c);
        times(row, c);
        cells.push_back(std::move(c));
      }
      break;
    case report_kind::hours: {
      std::vector<std::string> labels;
      std::vector<long long> accesses, blocked;
      for (const json &row : rows) {
        labels.push_back(date_text(row["date"].get<int64_t>()).substr(5) + " " +
                         std::to_string(row["hour"].get<int>()) + "h");
        accesses.push_back(row["accesses"].get<long long>());
        blocked.push_back(row["blocked"].get<long long>());
      }
      out += html_chart("Accesses per hour", labels, accesses, blocked);
      head = {"Day", "Hour", "Accesses", "Blocked"};
      for (const json &row : rows) {
        std::vector<std::string> c = {html_escape(date_text(row["date"].get<int64_t>())),
                                      html_value(row["hour"])};
        counts(row, c);
        cells.push_back(std::move(c));
      }
      break;
    }
  }
  return out + html_table(head, cells);
}
