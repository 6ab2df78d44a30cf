// The dashboard: a day's accesses and blocked accesses, its accesses per
// hour, the accesses per day of the kept days, the day's top sites,
// workstations and users, and the automatic blocks of the last days.
#include "html.h"
#include "pages.h"
#include "params.h"
#include "queries.h"

namespace {

constexpr int TOP_ROWS = 10;
constexpr int AUTO_BLOCK_DAYS = 7;

std::string top_table(const json &rows, const char *what) {
  std::vector<std::vector<std::string>> out;
  for (const json &row : rows) {
    std::string name;
    if (std::string(what) == "site")
      name = site_cell(row["address"], row["name"], row["host"]);
    else if (std::string(what) == "workstation")
      name = workstation_cell(row["address"], row["name"]);
    else
      name = user_cell(row);
    out.push_back({name, html_value(row["accesses"]), html_value(row["blocked"])});
  }
  return html_table({what[0] == 's'   ? "Site"
                     : what[0] == 'w' ? "Workstation"
                                      : "User",
                     "Accesses", "Blocked"},
                    out);
}

}  // namespace

void dashboard_data(const web_request &r, web_answer *a) {
  if (!check_params(r, {"day"}, a)) return;
  int32_t day = today_date();
  const std::string v = param(r, "day");
  if (!v.empty() && !parse_date(v, &day)) {
    a->status = 400;
    a->error = "day: '" + v + "' is not a date (YYYY-MM-DD)";
    return;
  }
  store_conn c;
  if (!open_store(r, c, a)) return;

  report_filter the_day;
  the_day.from_date = the_day.to_date = day;
  report_filter top = the_day;
  top.top = TOP_ROWS;
  // Together, so that the day's accesses since the nightly counts are read
  // once for the four reports of the day.
  std::vector<json> found;
  if (!reports_rows(c,
                    {{report_kind::hours, the_day},
                     {report_kind::days, report_filter{}},
                     {report_kind::sites, top},
                     {report_kind::workstations, top},
                     {report_kind::users, top}},
                    &found, a))
    return;
  const json &hours_rows = found[0], &days = found[1], &sites = found[2],
             &workstations = found[3], &users = found[4];
  json blocks;
  const int32_t since = add_days(day, -AUTO_BLOCK_DAYS);
  if (!store_ok(automatic_blocks(c, since, &blocks), c, a)) return;

  json hours = json::array();
  for (int h = 0; h < 24; ++h) hours.push_back({{"hour", h}, {"accesses", 0}, {"blocked", 0}});
  for (const json &row : hours_rows) {
    const int h = row["hour"].get<int>();
    if (h >= 0 && h < 24)
      hours[h] = {{"hour", h}, {"accesses", row["accesses"]}, {"blocked", row["blocked"]}};
  }
  a->data = {{"date", date_text(day)},
             {"totals", totals_of(hours_rows)},
             {"hours", hours},
             {"days", days},
             {"top_sites", sites},
             {"top_workstations", workstations},
             {"top_users", users},
             {"automatic_blocks_since", date_text(since)},
             {"automatic_blocks", blocks}};
}

std::string dashboard_html(const json &d, const web_request &) {
  std::string out =
      "<form method=\"get\" class=\"filter\"><label>Day <input type=\"date\" "
      "name=\"day\" value=\"" +
      html_value(d["date"]) + "\"></label> <button>Show</button></form>";
  out += "<section class=\"tiles\"><div class=\"tile\"><span class=\"figure\">" +
         html_value(d["totals"]["accesses"]) + "</span> accesses on " + html_value(d["date"]) +
         "</div><div class=\"tile blocked\"><span class=\"figure\">" +
         html_value(d["totals"]["blocked"]) + "</span> blocked</div></section>";

  std::vector<std::string> labels;
  std::vector<long long> accesses, blocked;
  for (const json &h : d["hours"]) {
    labels.push_back(std::to_string(h["hour"].get<int>()));
    accesses.push_back(h["accesses"].get<long long>());
    blocked.push_back(h["blocked"].get<long long>());
  }
  out += "<section class=\"charts\">" +
         html_chart("Accesses per hour of " + d["date"].get<std::string>(), labels, accesses, blocked) +
         days_chart("Accesses per day", d["days"]) + "</section>";

  out += "<section class=\"columns\"><div><h2>Top sites</h2>" + top_table(d["top_sites"], "site") +
         "</div><div><h2>Top workstations</h2>" + top_table(d["top_workstations"], "workstation") +
         "</div><div><h2>Top users</h2>" + top_table(d["top_users"], "user") + "</div></section>";

  std::vector<std::vector<std::string>> blocks;
  for (const json &s : d["automatic_blocks"])
    blocks.push_back({site_cell(s["address"], s["name"]),
                      html_escape(date_text(s["blocked_date"].get<int64_t>())),
                      html_value(s["blocked"])});
  out += "<section><h2>Automatic blocks since " + html_value(d["automatic_blocks_since"]) +
         "</h2>" +
         html_table({"Site", "Blocked on", "Blocked accesses"}, blocks,
                    "No site was blocked automatically.") +
         "</section>";
  return out;
}
