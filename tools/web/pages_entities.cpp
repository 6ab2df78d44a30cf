// The pages of one site, workstation or user: its row, its totals and
// accesses per day within the dates asked, its pages or sites, and its
// newest accesses; every row links to the other pages, and the site and
// workstation pages carry their policy actions.
#include "html.h"
#include "pages.h"
#include "params.h"
#include "queries.h"

namespace {

constexpr int BREAKDOWN_ROWS = 50;
constexpr int RECENT_ROWS = 50;

bool not_found(web_answer *a, std::string text) {
  a->status = 404;
  a->error = std::move(text);
  return false;
}

// The common part: dates, the store, the per-day rows, the breakdown and
// the newest accesses of one entity.
bool entity_common(const web_request &r, store_conn &c, report_filter *f, web_answer *a) {
  if (!check_params(r, {"from", "to"}, a)) return false;
  if (!read_filter(r, f, 0, a)) return false;
  return open_store(r, c, a);
}

// by_reports false: the entity cannot be picked out for the shared
// reports, so only its own accesses are shown.
bool fill_activity(store_conn &c, report_filter f, report_kind breakdown, entity_kind kind,
                   int64_t id, bool by_reports, web_answer *a) {
  json days = json::array(), parts = json::array(), recent;
  f.top = 0;
  if (by_reports && !report_rows(c, report_kind::days, f, &days, a)) return false;
  f.top = BREAKDOWN_ROWS;
  if (by_reports && !report_rows(c, breakdown, f, &parts, a)) return false;
  if (!store_ok(recent_accesses(c, kind, id, f.from_date, f.to_date, RECENT_ROWS, &recent), c, a))
    return false;
  a->data["filter"] = filter_json(f);
  a->data["totals"] = totals_of(days);
  a->data["days"] = days;
  a->data[breakdown == report_kind::pages ? "pages" : "sites"] = parts;
  a->data["recent"] = recent;
  return true;
}

std::string totals_html(const json &d) {
  return "<section class=\"tiles\"><div class=\"tile\"><span class=\"figure\">" +
         html_value(d["totals"]["accesses"]) +
         "</span> accesses</div><div class=\"tile blocked\"><span class=\"figure\">" +
         html_value(d["totals"]["blocked"]) + "</span> blocked</div></section>";
}

std::string sites_table(const json &sites) {
  std::vector<std::vector<std::string>> rows;
  for (const json &s : sites)
    rows.push_back({site_cell(s["address"], s["name"]), html_value(s["accesses"]),
                    html_value(s["blocked"]), stamp_html(s["last"])});
  return html_table({"Site", "Accesses", "Blocked", "Last"}, rows);
}

std::string facts(const std::vector<std::pair<std::string, std::string>> &items) {
  std::string out = "<dl class=\"facts\">";
  for (const auto &[k, v] : items) out += "<dt>" + html_escape(k) + "</dt><dd>" + v + "</dd>";
  return out + "</dl>";
}

std::string date_or_never(const json &v) {
  const int64_t d = v.is_number_integer() ? v.get<int64_t>() : 0;
  return d > 0 ? html_escape(date_text(d)) : "never";
}

}  // namespace

void site_data(const web_request &r, web_answer *a) {
  std::string address;
  if (!parse_address(r.path_arg, &address)) {
    not_found(a, "no site at '" + r.path_arg +
                     "': a site is named by its address, dotted IPv4 or IPv6" +
                     address_slip(r.path_arg));
    return;
  }
  store_conn c;
  report_filter f;
  if (!entity_common(r, c, &f, a)) return;
  json site;
  if (!store_ok(find_site(c, address, &site), c, a)) return;
  if (site.is_null()) {
    not_found(a, "the store knows no site at " + address);
    return;
  }
  a->data = {{"site", site}};
  f.site = address;
  if (!fill_activity(c, f, report_kind::pages, ENTITY_SITE, site["id"].get<int64_t>(), true, a))
    return;
  // The names the site was reached by, counted over the same days.
  json hosts;
  if (!report_rows(c, report_kind::hosts, f, &hosts, a)) return;
  a->data["hosts"] = hosts;
}

void workstation_data(const web_request &r, web_answer *a) {
  std::string address;
  if (!parse_address(r.path_arg, &address)) {
    not_found(a, "no workstation at '" + r.path_arg +
                     "': a workstation is named by its address, dotted IPv4 or IPv6" +
                     address_slip(r.path_arg));
    return;
  }
  store_conn c;
  report_filter f;
  if (!entity_common(r, c, &f, a)) return;
  json ws;
  if (!store_ok(find_workstation(c, address, &ws), c, a)) return;
  if (ws.is_null()) {
    not_found(a, "the store knows no workstation at " + address);
    return;
  }
  a->data = {{"workstation", ws}};
  f.workstation = address;
  fill_activity(c, f, report_kind::sites, ENTITY_WORKSTATION, ws["id"].get<int64_t>(), true, a);
}

void user_data(const web_request &r, web_answer *a) {
  int64_t id = 0;
  if (!parse_count(r.path_arg, 1, INT32_MAX, &id)) {
    not_found(a, "no user '" + r.path_arg + "': a user is named by its number");
    return;
  }
  store_conn c;
  report_filter f;
  if (!entity_common(r, c, &f, a)) return;
  json user;
  if (!store_ok(find_user(c, id, &user), c, a)) return;
  if (user.is_null()) {
    not_found(a, "the store knows no user " + std::to_string(id));
    return;
  }
  a->data = {{"user", user}};
  // The shared reports pick a user by name (an empty name picks nobody);
  // rows of the same name count together.
  f.user = user["name"].get<std::string>();
  if (!fill_activity(c, f, report_kind::sites, ENTITY_USER, id, !f.user.empty(), a)) return;
  a->data["filter"]["user"] = nullptr;
}

std::string site_html(const json &d, const web_request &r) {
  const json &s = d["site"];
  const std::string address = s["address"].get<std::string>();
  const std::string state = s["state"].get<std::string>();
  std::string out =
      facts({{"Address", html_value(s["address"])},
             {"Name", html_value(s["name"])},
             {"State", html_value(s["state"]) +
                           (state != "open" ? " since " + date_or_never(s["blocked_date"]) : "")},
             {"Monitored", s["monitored"].get<bool>() ? "yes" : "no"},
             {"Automatic blocks", s["auto_block"] == "never" ? "never" : "allowed"},
             {"First seen", date_or_never(s["first_date"])},
             {"Last counted", date_or_never(s["last_date"])}});
  out += "<p class=\"actions\">";
  if (state == "open")
    out += html_action_button(r.token, "site-block", address, r.path, "Block");
  else
    out += html_action_button(r.token, "site-open", address, r.path, "Open");
  if (s["monitored"].get<bool>())
    out += html_action_button(r.token, "site-nomon", address, r.path, "Stop monitoring");
  if (s["auto_block"] == "never")
    out += html_action_button(r.token, "site-auto", address, r.path, "Allow automatic blocks");
  else
    out += html_action_button(r.token, "site-noauto", address, r.path, "Never block automatically");
  out += "</p>";
  out += filter_form(d["filter"], false, false) + totals_html(d);
  out += "<section class=\"charts\">" + days_chart("Accesses per day", d["days"]) + "</section>";
  std::vector<std::vector<std::string>> pages;
  for (const json &p : d["pages"])
    pages.push_back({html_value(p["title"]), html_value(p["accesses"]), html_value(p["blocked"]),
                     stamp_html(p["last"])});
  out += "<section><h2>Pages</h2>" + html_table({"Page", "Accesses", "Blocked", "Last"}, pages) +
         "</section>";
  std::vector<std::vector<std::string>> hosts;
  for (const json &h : d["hosts"])
    hosts.push_back({html_value(h["host"]), html_value(h["accesses"]), html_value(h["blocked"]),
                     stamp_html(h["last"])});
  out += "<section><h2>Host names</h2>" +
         html_table({"Host", "Accesses", "Blocked", "Last"}, hosts, "No host names recorded.") +
         "</section>";
  out +=
      "<section><h2>Newest accesses</h2>" + access_table(d["recent"], false, true) + "</section>";
  return out;
}

std::string workstation_html(const json &d, const web_request &r) {
  const json &w = d["workstation"];
  const std::string address = w["address"].get<std::string>();
  const bool restricted = w["restricted"].get<bool>();
  std::string out = facts({{"Address", html_value(w["address"])},
                           {"Name", html_value(w["name"])},
                           {"MAC address", mac_html(w["mac"])},
                           {"State", restricted ? "restricted" : "unrestricted"},
                           {"Monitored", w["monitored"].get<bool>() ? "yes" : "no"},
                           {"Sign-in required", w["login_required"].get<bool>() ? "yes" : "no"},
                           {"Network", w["local"].get<bool>() ? "local" : "external"},
                           {"First seen", date_or_never(w["first_date"])},
                           {"Last counted", date_or_never(w["last_date"])}});
  out += "<p class=\"actions\">" +
         html_action_button(r.token, restricted ? "workstation-open" : "workstation-restrict",
                            address, r.path, restricted ? "Open" : "Restrict") +
         "</p>";
  out += filter_form(d["filter"], false, false) + totals_html(d);
  out += "<section class=\"charts\">" + days_chart("Accesses per day", d["days"]) + "</section>";
  out += "<section><h2>Sites</h2>" + sites_table(d["sites"]) + "</section>";
  out +=
      "<section><h2>Newest accesses</h2>" + access_table(d["recent"], true, false) + "</section>";
  return out;
}

std::string user_html(const json &d, const web_request &) {
  const json &u = d["user"];
  std::string out = facts({{"Name", html_value(u["name"])},
                           {"Number", html_value(u["id"])},
                           {"First sign-in", date_or_never(u["first_login"])},
                           {"Last sign-in", date_or_never(u["last_login"])}});
  out += filter_form(d["filter"], false, false) + totals_html(d);
  out += "<section class=\"charts\">" + days_chart("Accesses per day", d["days"]) + "</section>";
  out += "<section><h2>Sites</h2>" + sites_table(d["sites"]) + "</section>";
  out += "<section><h2>Newest accesses</h2>" + access_table(d["recent"], true, true) + "</section>";
  return out;
}
