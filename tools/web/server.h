// The HTTP server: its limits, the sign-in gate in front of every route,
// the headers of every answer, and the routes of the other files.
#pragma once
#include <httplib.h>

#include <string>

#include "pages.h"
#include "sessions.h"

constexpr size_t MAX_REQUEST_BYTES = 64 * 1024;

// Sets up svr for the configuration: limits, gate, headers and routes.
void web_server_setup(httplib::Server &svr, const web_config &config);

// The session of a request; 0 when it has none that is live.
int current_session(const httplib::Request &req, session_info *out);

// The request as a route's data maker reads it, for a signed-in session;
// 0 (401 answered) without one.
int route_request(const web_config &config, const httplib::Request &req, httplib::Response &res,
                  session_info *s, web_request *r);

// The whole HTML document of a page for a signed-in session (the
// session's notice, if any, shown once).
std::string signed_in_page(const session_info &s, const std::string &title, const std::string &nav,
                           const std::string &body);
// An error page (or a JSON error for the API) with the status.
void answer_error(const httplib::Request &req, httplib::Response &res, int status,
                  const std::string &text);
void answer_json(httplib::Response &res, int status, const json &j);

// The routes, by file.
void add_signin_routes(httplib::Server &svr, const web_config &config);
void add_page_routes(httplib::Server &svr, const web_config &config);
void add_api_routes(httplib::Server &svr, const web_config &config);
void add_action_routes(httplib::Server &svr, const web_config &config);
void add_live_feed(httplib::Server &svr, const web_config &config);
void add_asset_routes(httplib::Server &svr);
