// The HTML routes: each page's data, then its HTML, in the page frame.
#include "html.h"
#include "server.h"

namespace {

using data_fn = void (*)(const web_request &, web_answer *);
using html_fn = std::string (*)(const json &, const web_request &);

struct page_route {
  const char *pattern;
  const char *nav;    // the menu entry, and the title's kind
  const char *title;  // null: made from the page's row
  data_fn data;
  html_fn html;
};

#define REPORT_ROUTE(path, kind, title) \
  { path, #kind, title, report_data_of<report_kind::kind>, report_html_of<report_kind::kind> }

const page_route routes[] = {
    {"/", "dashboard", "Dashboard", dashboard_data, dashboard_html},
    {"/live", "live", "Live", live_data, live_html},
    {"/policy", "policy", "Policy", policy_data, policy_html},
    {R"(/site/([^/]*))", "site", nullptr, site_data, site_html},
    {R"(/workstation/([^/]*))", "workstation", nullptr, workstation_data, workstation_html},
    {R"(/user/([^/]*))", "user", nullptr, user_data, user_html},
    REPORT_ROUTE("/sites", sites, "Sites"),
    REPORT_ROUTE("/workstations", workstations, "Workstations"),
    REPORT_ROUTE("/users", users, "Users"),
    REPORT_ROUTE("/pages", pages, "Pages"),
    REPORT_ROUTE("/blocked", blocked, "Blocked accesses"),
    REPORT_ROUTE("/days", days, "Accesses per day"),
    REPORT_ROUTE("/hours", hours, "Accesses per hour"),
    REPORT_ROUTE("/hosts", hosts, "Host names"),
};

// "Site example.org (203.0.113.5)" from the page's row.
std::string title_of(const page_route &p, const json &d) {
  if (p.title) return p.title;
  const json &row = d[p.nav];
  const std::string name = row.value("name", std::string());
  const std::string address = row.value("address", std::string());
  std::string kind = p.nav;
  kind[0] = static_cast<char>(kind[0] - 'a' + 'A');
  std::string title = kind + " " + (name.empty() ? address : name);
  if (!address.empty() && !name.empty() && name != address) title += " (" + address + ")";
  return title;
}

void serve(const web_config &config, const page_route &p, const httplib::Request &req,
           httplib::Response &res) {
  session_info s;
  web_request r;
  if (!route_request(config, req, res, &s, &r)) return;
  web_answer a;
  p.data(r, &a);
  if (a.status != 200) {
    answer_error(req, res, a.status, a.error);
    return;
  }
  res.set_content(signed_in_page(s, title_of(p, a.data), p.nav, p.html(a.data, r)),
                  "text/html; charset=utf-8");
}

}  // namespace

void add_page_routes(httplib::Server &svr, const web_config &config) {
  for (const page_route &p : routes)
    svr.Get(p.pattern, [&config, &p](const httplib::Request &req, httplib::Response &res) {
      serve(config, p, req, res);
    });
}
