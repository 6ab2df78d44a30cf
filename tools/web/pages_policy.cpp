// The policy page: blocked sites, sites not monitored, restricted and
// special workstations, the keyword groups, whether the monitor runs, and
// the actions that change them.
#include "html.h"
#include "monitor_status.h"
#include "pages.h"
#include "params.h"
#include "queries.h"

void policy_data(const web_request &r, web_answer *a) {
  if (!check_params(r, {}, a)) return;
  store_conn c;
  if (!open_store(r, c, a)) return;
  json lists;
  if (!store_ok(policy_lists(c, &lists), c, a)) return;
  monitor_state m;
  monitor_status(&m);
  lists["monitor"] = {{"running", m.running},
                      {"waiting_commands", m.waiting < 0 ? json(nullptr) : json(m.waiting)}};
  a->data = lists;
}

namespace {

std::string site_rows(const json &sites, const web_request &r, bool blocked_list) {
  std::vector<std::vector<std::string>> rows;
  for (const json &s : sites) {
    const std::string address = s["address"].get<std::string>();
    std::string actions;
    if (blocked_list || s["state"] != "open")
      actions = html_action_button(r.token, "site-open", address, r.path, "Open");
    else
      actions = html_action_button(r.token, "site-block", address, r.path, "Block");
    const int64_t since = s["blocked_date"].get<int64_t>();
    rows.push_back({site_cell(s["address"], s["name"]),
                    html_value(s["state"]) + (blocked_list && since > 0
                                                  ? " since " + html_escape(date_text(since))
                                                  : std::string()),
                    actions});
  }
  return html_table({"Site", "State", ""}, rows, "None.");
}

}  // namespace

std::string policy_html(const json &d, const web_request &r) {
  std::string out;
  const json &m = d["monitor"];
  if (m["running"].get<bool>())
    out += "<p class=\"monitor running\">The monitor is running; changes take effect at once.</p>";
  else
    out +=
        "<p class=\"monitor stopped\">The monitor is not running: a change waits in its "
        "command queue until it starts.</p>";
  if (m["waiting_commands"].is_number() && m["waiting_commands"].get<long>() > 0)
    out += "<p class=\"monitor\">" + html_value(m["waiting_commands"]) +
           " command(s) wait in the monitor's queue.</p>";

  out +=
      "<section><h2>Change a site or a workstation</h2><form method=\"post\" action=\"/action\" "
      "class=\"inline\">"
      "<input type=\"hidden\" name=\"token\" value=\"" +
      html_escape(r.token) +
      "\">"
      "<input type=\"hidden\" name=\"back\" value=\"/policy\">"
      "<label>Address <input name=\"address\" required placeholder=\"203.0.113.5 or 2001:db8::5\"></label> "
      "<select name=\"action\"><option value=\"site-block\">Block the site</option>"
      "<option value=\"site-open\">Open the site</option>"
      "<option value=\"site-nomon\">Stop monitoring the site</option>"
      "<option value=\"workstation-restrict\">Restrict the workstation</option>"
      "<option value=\"workstation-open\">Open the workstation</option></select> "
      "<button>Send</button></form></section>";

  out += "<section><h2>Blocked sites</h2>" + site_rows(d["blocked_sites"], r, true) + "</section>";
  out += "<section><h2>Sites not monitored</h2>" + site_rows(d["unmonitored_sites"], r, false) +
         "</section>";
  std::vector<std::vector<std::string>> hosts;
  for (const json &h : d["blocked_hosts"]) {
    const int64_t since = h["date"].get<int64_t>();
    hosts.push_back({html_value(h["pattern"]),
                     since > 0 ? html_escape(date_text(since)) : std::string()});
  }
  out += "<section><h2>Blocked host names</h2>" +
         html_table({"Pattern", "Since"}, hosts, "None.") + "</section>";

  std::vector<std::vector<std::string>> ws;
  for (const json &w : d["special_workstations"]) {
    const bool restricted = w["restricted"].get<bool>();
    std::string state = restricted ? "restricted" : "unrestricted";
    if (w["login_required"].get<bool>()) state += ", sign-in required";
    if (!w["monitored"].get<bool>()) state += ", not monitored";
    ws.push_back({workstation_cell(w["address"], w["name"]), html_escape(state),
                  html_action_button(
                      r.token, restricted ? "workstation-open" : "workstation-restrict",
                      w["address"].get<std::string>(), r.path, restricted ? "Open" : "Restrict")});
  }
  out += "<section><h2>Restricted and special workstations</h2>" +
         html_table({"Workstation", "State", ""}, ws, "None.") + "</section>";

  std::vector<std::vector<std::string>> groups;
  const std::string autoblock = d["autoblock_group"].get<std::string>();
  for (const json &g : d["keyword_groups"]) {
    std::string words;
    for (const json &w : g["words"]) words += "<span class=\"word\">" + html_value(w) + "</span> ";
    std::string name = html_value(g["group"]);
    if (!autoblock.empty() && g["group"] == autoblock)
      name += " <small>(blocks automatically)</small>";
    groups.push_back({name, words});
  }
  out += "<section><h2>Keyword groups</h2>" +
         (autoblock.empty() ? std::string("<p>Automatic blocking is off (no AUTOBLOCK group).</p>")
                            : "<p>Sites are blocked automatically by the words of " +
                                  html_escape(autoblock) + ".</p>") +
         html_table({"Group", "Words"}, groups, "No keyword groups.") + "</section>";
  return out;
}
