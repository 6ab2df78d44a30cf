// The JSON API for scripts: the data of every page under /api/, the
// session's token for actions, and the actions themselves.
#include "server.h"

namespace {

using data_fn = void (*)(const web_request &, web_answer *);

struct api_route {
  const char *pattern;
  data_fn data;
};

const api_route routes[] = {
    {"/api/dashboard", dashboard_data},
    {"/api/live", live_data},
    {"/api/policy", policy_data},
    {R"(/api/site/([^/]*))", site_data},
    {R"(/api/workstation/([^/]*))", workstation_data},
    {R"(/api/user/([^/]*))", user_data},
    {"/api/report/sites", report_data_of<report_kind::sites>},
    {"/api/report/workstations", report_data_of<report_kind::workstations>},
    {"/api/report/users", report_data_of<report_kind::users>},
    {"/api/report/pages", report_data_of<report_kind::pages>},
    {"/api/report/blocked", report_data_of<report_kind::blocked>},
    {"/api/report/days", report_data_of<report_kind::days>},
    {"/api/report/hours", report_data_of<report_kind::hours>},
    {"/api/report/hosts", report_data_of<report_kind::hosts>},
};

}  // namespace

void add_api_routes(httplib::Server &svr, const web_config &config) {
  for (const api_route &p : routes)
    svr.Get(p.pattern, [&config, &p](const httplib::Request &req, httplib::Response &res) {
      session_info s;
      web_request r;
      if (!route_request(config, req, res, &s, &r)) return;
      web_answer a;
      p.data(r, &a);
      if (a.status != 200)
        answer_error(req, res, a.status, a.error);
      else
        answer_json(res, 200, a.data);
    });

  svr.Get("/api/session", [](const httplib::Request &req, httplib::Response &res) {
    session_info s;
    if (!current_session(req, &s)) {
      answer_error(req, res, 401, "Sign in first.");
      return;
    }
    answer_json(res, 200,
                {{"user", {{"id", s.user_id}, {"name", s.user_name}}},
                 {"token", s.token},
                 {"ends_in", s.ends - steady_seconds()}});
  });
}
