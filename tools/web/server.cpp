// Server set-up. Nothing but the sign-in page and its stylesheet is
// served without a session: every other route sits behind the gate of
// the pre-routing handler.
#include "server.h"

#include "html.h"

namespace {

// One thread a connection; the live feeds hold theirs while they run.
constexpr size_t SERVER_THREADS = 24;
constexpr time_t IO_TIMEOUT_S = 10;

bool is_public(const httplib::Request &req) {
  return req.path == "/signin" || req.path == "/static/app.css";
}

bool wants_json(const httplib::Request &req) {
  return req.path.rfind("/api/", 0) == 0 || req.path == "/live/feed";
}

// A browser's POST names the page that sent it (Origin; an old one only
// Referer): it must be one of this server's, the address the browser
// asked for (Host), behind TLS or not. A POST with neither is no
// browser's form (a script's); Origin "null" (a sandboxed or redirected
// form) is another site's.
bool from_this_site(const httplib::Request &req) {
  const std::string host = req.get_header_value("Host");
  auto ours = [&host](const std::string &origin) {
    return !host.empty() && (origin == "http://" + host || origin == "https://" + host);
  };
  if (req.has_header("Origin")) return ours(req.get_header_value("Origin"));
  if (!req.has_header("Referer")) return true;
  const std::string referer = req.get_header_value("Referer");
  const size_t scheme = referer.find("://");
  if (scheme == std::string::npos) return false;
  const size_t path = referer.find('/', scheme + 3);
  return ours(referer.substr(0, path));
}

size_t header_bytes(const httplib::Request &req) {
  size_t n = req.target.size();
  for (const auto &[k, v] : req.headers) n += k.size() + v.size() + 4;
  return n;
}

}  // namespace

int current_session(const httplib::Request &req, session_info *out) {
  const std::string id = cookie_session_id(req.get_header_value("Cookie"));
  if (id.empty()) return 0;
  return session_find(id, steady_seconds(), out);
}

std::string signed_in_page(const session_info &s, const std::string &title, const std::string &nav,
                           const std::string &body) {
  page_frame f;
  f.title = title;
  f.nav = nav;
  f.user_name = s.user_name.empty() ? "(no name)" : s.user_name;
  f.token = s.token;
  session_take_notice(s.id, &f.notice, &f.notice_is_error);
  return html_page(f, body);
}

int route_request(const web_config &config, const httplib::Request &req, httplib::Response &res,
                  session_info *s, web_request *r) {
  if (!current_session(req, s)) {
    answer_error(req, res, 401, "Sign in first.");
    return 0;
  }
  r->config = &config;
  r->params = &req.params;
  if (req.matches.size() > 1) r->path_arg = req.matches[1].str();
  r->path = req.path;
  r->token = s->token;
  return 1;
}

void answer_json(httplib::Response &res, int status, const json &j) {
  res.status = status;
  res.set_content(json_text(j), "application/json");
}

void answer_error(const httplib::Request &req, httplib::Response &res, int status,
                  const std::string &text) {
  if (wants_json(req)) {
    answer_json(res, status, {{"error", text}, {"status", status}});
    return;
  }
  res.status = status;
  session_info s;
  const std::string title = status == 404   ? "Not found"
                            : status == 503 ? "Store unavailable"
                            : status < 500  ? "Bad request"
                                            : "Error";
  const std::string body = "<p class=\"notice error\">" + html_escape(text) + "</p>";
  if (current_session(req, &s))
    res.set_content(signed_in_page(s, title, "", body), "text/html; charset=utf-8");
  else
    res.set_content(html_page(page_frame{title, "", "", "", "", false}, body),
                    "text/html; charset=utf-8");
}

void web_server_setup(httplib::Server &svr, const web_config &config) {
  svr.new_task_queue = [] { return new httplib::ThreadPool(SERVER_THREADS); };
  svr.set_payload_max_length(MAX_REQUEST_BYTES);
  svr.set_read_timeout(IO_TIMEOUT_S, 0);
  svr.set_write_timeout(IO_TIMEOUT_S, 0);
  svr.set_default_headers({
      {"Content-Security-Policy",
       "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
       "connect-src 'self'; form-action 'self'; frame-ancestors 'none'; base-uri 'none'"},
      {"X-Content-Type-Options", "nosniff"},
      {"X-Frame-Options", "DENY"},
      // The pages' own forms must carry their origin (a no-referrer
      // policy would send "Origin: null"); other sites learn nothing.
      {"Referrer-Policy", "same-origin"},
      {"Cache-Control", "no-store"},
  });

  svr.set_pre_routing_handler([](const httplib::Request &req, httplib::Response &res) {
    // The body's own limit is the payload limit; this is the rest of it.
    if (header_bytes(req) > MAX_REQUEST_BYTES) {
      answer_error(req, res, 431, "The request's headers are longer than 64 KB.");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (req.method != "GET" && req.method != "HEAD" && req.method != "POST") {
      answer_error(req, res, 405, "Only GET and POST are served.");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (req.method == "POST" && !from_this_site(req)) {
      answer_error(req, res, 403, "The form was sent from another site.");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (is_public(req)) return httplib::Server::HandlerResponse::Unhandled;
    session_info s;
    if (current_session(req, &s)) return httplib::Server::HandlerResponse::Unhandled;
    if (req.method == "GET" && !wants_json(req) && req.path.rfind("/static/", 0) != 0) {
      res.status = 303;
      res.set_header("Location", "/signin");
      res.set_content("Sign in first: /signin\n", "text/plain");
    } else {
      answer_error(req, res, 401, "Sign in first.");
    }
    return httplib::Server::HandlerResponse::Handled;
  });

  // Answers the routes left without a text of their own (no route, a
  // refused body).
  svr.set_error_handler(
      httplib::Server::HandlerWithResponse([](const httplib::Request &req, httplib::Response &res) {
        if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
        const int status = res.status;
        const std::string text = status == 404   ? "There is no such page."
                                 : status == 413 ? "The request is longer than 64 KB."
                                 : status == 414 ? "The address is too long."
                                                 : "The request was refused.";
        answer_error(req, res, status, text);
        return httplib::Server::HandlerResponse::Handled;
      }));

  svr.set_exception_handler(
      [](const httplib::Request &req, httplib::Response &res, std::exception_ptr ep) {
        std::string what = "unknown failure";
        try {
          std::rethrow_exception(ep);
        } catch (const std::exception &e) {
          what = e.what();
        } catch (...) {
        }
        std::fprintf(stderr, "vantrel-web: %s %s failed: %s\n", req.method.c_str(),
                     req.path.c_str(), what.c_str());
        answer_error(req, res, 500, "The page failed: " + what);
      });

  add_signin_routes(svr, config);
  add_asset_routes(svr);
  add_page_routes(svr, config);
  add_api_routes(svr, config);
  add_action_routes(svr, config);
  add_live_feed(svr, config);
}
