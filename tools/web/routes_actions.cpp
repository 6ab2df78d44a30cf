// The action routes: POST only, a live session, and the session's token
// in the form. The page form comes back to the page it was sent from; the
// API answers in JSON.
#include "actions.h"
#include "params.h"
#include "queries.h"
#include "server.h"

namespace {

// A page path of this program only: "/site/203.0.113.5" or
// "/site/2001:db8::5", never another host ("//host", "http:") or anything
// but plain path characters. A ':' is safe past the leading '/': only a
// reference's first segment can be read as a scheme.
bool safe_back(const std::string &back) {
  if (back.empty() || back[0] != '/' || (back.size() > 1 && back[1] == '/') || back.size() > 200)
    return false;
  for (char c : back)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
          c == '.' || c == '-' || c == '_' || c == ':'))
      return false;
  return true;
}

struct checked_action {
  const web_action *action = nullptr;
  std::string address;
};

// 0 when the request may act; else the status to refuse it with.
int check(const web_config &config, const httplib::Request &req, const session_info &s,
          checked_action *out, std::string *why) {
  for (const auto &[k, v] : req.params)
    if (k != "token" && k != "action" && k != "address" && k != "back") {
      *why = "unknown parameter '" + k + "'";
      return 400;
    }
  if (!token_matches(s, req.get_param_value("token"))) {
    *why = "The form's token does not belong to this session: reload the page and try again.";
    return 403;
  }
  out->action = find_action(req.get_param_value("action"));
  if (!out->action) {
    *why = "unknown action '" + req.get_param_value("action") + "'";
    return 400;
  }
  const std::string address = req.get_param_value("address");
  if (!parse_address(address, &out->address)) {
    *why = "'" + address +
           "' is not a dotted IPv4 address or an IPv6 address (such as 203.0.113.5 or "
           "2001:db8::5)" + address_slip(address);
    return 400;
  }
  // Only rows the store has: an edit of an address without one would
  // reach the driver, and be forgotten at the monitor's next start.
  store_conn c;
  json row;
  const bool site = out->action->target == TARGET_SITE;
  int rc = store_open(config.store, config.busy_ms, c);
  if (rc == STORE_OK)
    rc = site ? find_site(c, out->address, &row) : find_workstation(c, out->address, &row);
  if (rc != STORE_OK) {
    web_answer a;
    store_ok(rc, c, &a);
    *why = a.error;
    return a.status;
  }
  if (row.is_null()) {
    *why = std::string("the store knows no ") + (site ? "site" : "workstation") + " at " +
           out->address + "; the monitor adds one at its first access";
    return 404;
  }
  return 0;
}

const char *outcome_name(int outcome) {
  switch (outcome) {
    case ACTION_TAKEN:
      return "taken";
    case ACTION_QUEUED:
      return "queued";
    default:
      return "failed";
  }
}

}  // namespace

void add_action_routes(httplib::Server &svr, const web_config &config) {
  auto act = [&config](const httplib::Request &req, httplib::Response &res, bool api) {
    session_info s;
    if (!current_session(req, &s)) {
      answer_error(req, res, 401, "Sign in first.");
      return;
    }
    checked_action a;
    std::string message;
    if (int status = check(config, req, s, &a, &message)) {
      answer_error(req, res, status, message);
      return;
    }
    const int outcome =
        run_action(*a.action, a.address, config.store, config.admin_program, &message);
    if (api) {
      answer_json(res,
                  outcome == ACTION_TAKEN    ? 200
                  : outcome == ACTION_QUEUED ? 202
                                             : 502,
                  {{"action", a.action->name},
                   {"address", a.address},
                   {"outcome", outcome_name(outcome)},
                   {"message", message}});
      return;
    }
    std::string text = std::string(a.action->label) + " " + a.address + ": " + message;
    session_set_notice(s.id, text, outcome == ACTION_FAILED);
    const std::string back = req.get_param_value("back");
    res.status = 303;
    res.set_header("Location", safe_back(back) ? back : "/policy");
  };
  svr.Post("/action",
           [act](const httplib::Request &req, httplib::Response &res) { act(req, res, false); });
  svr.Post("/api/action",
           [act](const httplib::Request &req, httplib::Response &res) { act(req, res, true); });
}
