// Signing in and out. A Users row's name and password sign in, the
// password compared as the store keeps it, as the monitor compares a
// console's (plain equality), in constant time. Rows the monitor made for
// users it tracks by their logins cannot sign in: their password is only
// the login name.
//
// The form carries a token of its own, the value of a cookie set with the
// form (vantrel_signin): a form another site makes a browser send has no
// way to know it, so it cannot sign the browser in under the other site's
// account. The server's pre-routing gate refuses a POST from another
// origin before this.
#include "html.h"
#include "queries.h"
#include "server.h"
#include "throttle.h"

namespace {

constexpr size_t MAX_FIELD = 255;
constexpr const char *FORM_COOKIE = "vantrel_signin";
constexpr const char *FORM_FIELD = "signin_token";
constexpr int64_t FORM_LIFETIME_S = 60 * 60;

bool is_hex32(const std::string &s) {
  if (s.size() != 32) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// The form's token: the browser's, while it has one; else a new one, set
// as a cookie with the answer.
std::string form_token(const httplib::Request &req, httplib::Response &res) {
  std::string token = cookie_value(req.get_header_value("Cookie"), FORM_COOKIE);
  if (is_hex32(token)) return token;
  if (!random_hex128(&token)) return {};
  res.set_header("Set-Cookie", std::string(FORM_COOKIE) + "=" + token +
                                   "; Path=/signin; HttpOnly; SameSite=Strict; Max-Age=" +
                                   std::to_string(FORM_LIFETIME_S));
  return token;
}

std::string signin_form(const std::string &name, const std::string &token) {
  return "<form method=\"post\" action=\"/signin\" class=\"signin\">"
         "<input type=\"hidden\" name=\"" + std::string(FORM_FIELD) + "\" value=\"" + token +
         "\"><label>Name <input name=\"name\" autocomplete=\"username\" required value=\"" +
         html_escape(name) +
         "\"></label><label>Password <input name=\"password\" type=\"password\" "
         "autocomplete=\"current-password\" required></label><button>Sign in</button></form>";
}

void signin_page(const httplib::Request &req, httplib::Response &res, int status,
                 const std::string &notice, const std::string &name) {
  const std::string token = form_token(req, res);
  page_frame f;
  f.title = "Sign in";
  f.notice = notice;
  f.notice_is_error = !notice.empty();
  res.status = status;
  res.set_content(html_page(f, signin_form(name, token)), "text/html; charset=utf-8");
}

bool same_text(const std::string &a, const std::string &b) {
  // Constant in the length of the presented text: no early way out.
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  for (size_t i = 0; i < a.size(); ++i)
    diff |= static_cast<unsigned char>(a[i] ^ (i < b.size() ? b[i] : 0));
  return diff == 0;
}

std::string wait_text(int64_t seconds) {
  return "Too many failed sign-ins: wait " + std::to_string(seconds) +
         (seconds == 1 ? " second" : " seconds") + " before the next try.";
}

void refuse_throttled(const httplib::Request &req, httplib::Response &res, int64_t wait) {
  res.set_header("Retry-After", std::to_string(wait));
  signin_page(req, res, 429, wait_text(wait), "");
}

void post_signin(const web_config &config, const httplib::Request &req, httplib::Response &res) {
  const std::string from = req.remote_addr;
  const int64_t now = steady_seconds();
  const std::string name = req.get_param_value("name");
  const std::string password = req.get_param_value("password");
  const std::string cookie = cookie_value(req.get_header_value("Cookie"), FORM_COOKIE);
  if (!is_hex32(cookie) || !same_secret(cookie, req.get_param_value(FORM_FIELD))) {
    signin_page(req, res, 403, "The sign-in form has expired: sign in again.", name);
    return;
  }
  if (int64_t wait = throttle_wait(from, name, now)) {
    refuse_throttled(req, res, wait);
    return;
  }
  if (name.size() > MAX_FIELD || password.size() > MAX_FIELD) {
    signin_page(req, res, 400, "The name and the password are at most 255 bytes each.", "");
    return;
  }
  int64_t user_id = 0;
  if (!name.empty() && !password.empty()) {
    store_conn c;
    std::vector<signin_row> rows;
    int rc = store_open(config.store, config.busy_ms, c);
    if (rc == STORE_OK) rc = signin_rows(c, name, &rows);
    if (rc != STORE_OK) {
      signin_page(req, res, 503,
                  rc == STORE_BUSY ? "The store is busy: another program holds it locked. Try "
                                     "again in a moment."
                                   : "The store cannot be read: " + c.error,
                  name);
      return;
    }
    for (const signin_row &row : rows)
      if (same_text(password, row.password) && !user_id) user_id = row.id;
  }
  if (!user_id) {
    throttle_failed(from, name, now);
    if (int64_t wait = throttle_wait(from, name, now)) {
      refuse_throttled(req, res, wait);
      return;
    }
    signin_page(req, res, 401, "The name or the password is wrong.", name);
    return;
  }
  throttle_succeeded(from, name);
  session_info s;
  if (const int rc = session_create(user_id, name, now, &s); rc != 0) {
    signin_page(req, res, rc == 2 ? 503 : 500,
                rc == 2 ? "Too many sessions are open; try again later."
                        : "No session could be made (the system gave no random numbers).",
                name);
    return;
  }
  res.status = 303;
  res.set_header("Set-Cookie", session_cookie(s));
  res.set_header("Location", "/");
}

}  // namespace

void add_signin_routes(httplib::Server &svr, const web_config &config) {
  svr.Get("/signin", [](const httplib::Request &req, httplib::Response &res) {
    session_info s;
    if (current_session(req, &s)) {
      res.status = 303;
      res.set_header("Location", "/");
      return;
    }
    signin_page(req, res, 200, "", "");
  });
  svr.Post("/signin", [config](const httplib::Request &req, httplib::Response &res) {
    post_signin(config, req, res);
  });
  svr.Post("/signout", [](const httplib::Request &req, httplib::Response &res) {
    session_info s;
    if (!current_session(req, &s)) {
      answer_error(req, res, 401, "Sign in first.");
      return;
    }
    if (!token_matches(s, req.get_param_value("token"))) {
      answer_error(req, res, 403, "The form's token does not belong to this session.");
      return;
    }
    session_end(s.id);
    res.status = 303;
    res.set_header("Set-Cookie", ended_cookie());
    res.set_header("Location", "/signin");
  });
}
