// Signed-in sessions: a random 128-bit id in an HttpOnly, SameSite=Strict
// cookie, a random per-session token that every action form carries, and
// an end 8 hours after the sign-in. Thread-safe; times are steady-clock
// seconds so the tests can give their own.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

constexpr int64_t SESSION_LIFETIME_S = 8 * 60 * 60;
constexpr const char *SESSION_COOKIE = "vantrel_session";
// Sessions one account (a Users row) has at once; its next sign-in ends
// its oldest.
constexpr size_t MAX_SESSIONS_PER_ACCOUNT = 8;

struct session_info {
  std::string id;     // 32 hex digits
  std::string token;  // 32 hex digits
  int64_t user_id = 0;
  std::string user_name;
  int64_t ends = 0;    // in the clock of now_s
  std::string notice;  // the outcome of the last action, shown once
  bool notice_is_error = false;
  uint64_t made = 0;  // the order of the sign-ins
};

// 32 lower-case hex digits from the kernel's random source; 0 when it
// gave none (nothing is made then).
int random_hex128(std::string *out);

// 0 made; 1 no randomness; 2 the table is full of other accounts' live
// sessions.
int session_create(int64_t user_id, const std::string &user_name, int64_t now_s, session_info *out);
// 1 when id names a live session (copied to *out); an ended one is removed.
int session_find(const std::string &id, int64_t now_s, session_info *out);
void session_end(const std::string &id);
// The outcome of an action, for the page the browser is sent back to;
// taking it clears it.
void session_set_notice(const std::string &id, const std::string &text, bool is_error);
int session_take_notice(const std::string &id, std::string *text, bool *is_error);

// The token compared in constant time; 1 when it matches.
int token_matches(const session_info &s, const std::string &token);

// The Set-Cookie value for a new session, and the one that ends it.
std::string session_cookie(const session_info &s);
std::string ended_cookie();
// The session id from a Cookie header; empty without one.
std::string cookie_session_id(const std::string &cookie_header);
// Any cookie's value from a Cookie header; empty without it.
std::string cookie_value(const std::string &cookie_header, const char *name);
// Two secrets compared in constant time; 1 when they are the same and
// not empty.
int same_secret(const std::string &a, const std::string &b);

int64_t steady_seconds();
