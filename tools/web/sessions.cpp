// The session table. Sessions live only in this process: a restart signs
// everybody out, which is what a restart of the program should mean.
#include "sessions.h"

#include <sys/random.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <mutex>
#include <string_view>

namespace {

// A bound on the table: one account that signs in over and over gives up
// its own oldest session, never another account's; and when the table is
// full of live sessions, a new one is refused rather than any ended.
constexpr size_t MAX_SESSIONS = 4096;

std::mutex sessions_mu;
uint64_t sessions_made = 0;
std::map<std::string, session_info> sessions;

void drop_ended_locked(int64_t now_s) {
  for (auto it = sessions.begin(); it != sessions.end();)
    it = it->second.ends <= now_s ? sessions.erase(it) : std::next(it);
}

bool is_hex32(std::string_view s) {
  if (s.size() != 32) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace

int random_hex128(std::string *out) {
  unsigned char bytes[16];
  size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return 0;
    }
    got += static_cast<size_t>(n);
  }
  static const char digits[] = "0123456789abcdef";
  out->clear();
  for (unsigned char b : bytes) {
    out->push_back(digits[b >> 4]);
    out->push_back(digits[b & 15]);
  }
  return 1;
}

int session_create(int64_t user_id, const std::string &user_name, int64_t now_s,
                   session_info *out) {
  session_info s;
  if (!random_hex128(&s.id) || !random_hex128(&s.token)) return 1;
  s.user_id = user_id;
  s.user_name = user_name;
  s.ends = now_s + SESSION_LIFETIME_S;
  std::lock_guard<std::mutex> lock(sessions_mu);
  drop_ended_locked(now_s);
  for (;;) {
    auto oldest = sessions.end();
    size_t own = 0;
    for (auto it = sessions.begin(); it != sessions.end(); ++it) {
      if (it->second.user_id != user_id) continue;
      ++own;
      if (oldest == sessions.end() || it->second.made < oldest->second.made) oldest = it;
    }
    if (own < MAX_SESSIONS_PER_ACCOUNT) break;
    sessions.erase(oldest);
  }
  if (sessions.size() >= MAX_SESSIONS) return 2;
  s.made = ++sessions_made;
  sessions[s.id] = s;
  *out = s;
  return 0;
}

int session_find(const std::string &id, int64_t now_s, session_info *out) {
  if (!is_hex32(id)) return 0;
  std::lock_guard<std::mutex> lock(sessions_mu);
  auto it = sessions.find(id);
  if (it == sessions.end()) return 0;
  if (it->second.ends <= now_s) {
    sessions.erase(it);
    return 0;
  }
  *out = it->second;
  return 1;
}

void session_end(const std::string &id) {
  std::lock_guard<std::mutex> lock(sessions_mu);
  sessions.erase(id);
}

void session_set_notice(const std::string &id, const std::string &text, bool is_error) {
  std::lock_guard<std::mutex> lock(sessions_mu);
  auto it = sessions.find(id);
  if (it == sessions.end()) return;
  it->second.notice = text;
  it->second.notice_is_error = is_error;
}

int session_take_notice(const std::string &id, std::string *text, bool *is_error) {
  std::lock_guard<std::mutex> lock(sessions_mu);
  auto it = sessions.find(id);
  if (it == sessions.end() || it->second.notice.empty()) return 0;
  *text = std::move(it->second.notice);
  *is_error = it->second.notice_is_error;
  it->second.notice.clear();
  return 1;
}

int token_matches(const session_info &s, const std::string &token) {
  return same_secret(s.token, token);
}

std::string session_cookie(const session_info &s) {
  return std::string(SESSION_COOKIE) + "=" + s.id +
         "; Path=/; HttpOnly; SameSite=Strict; Max-Age=" + std::to_string(SESSION_LIFETIME_S);
}

std::string ended_cookie() {
  return std::string(SESSION_COOKIE) + "=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0";
}

std::string cookie_value(const std::string &header, const char *cookie_name) {
  const std::string_view all(header);
  const std::string_view name(cookie_name);
  size_t at = 0;
  while (at < all.size()) {
    size_t end = all.find(';', at);
    if (end == std::string_view::npos) end = all.size();
    std::string_view part = all.substr(at, end - at);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    if (part.size() > name.size() && part.substr(0, name.size()) == name &&
        part[name.size()] == '=')
      return std::string(part.substr(name.size() + 1));
    at = end + 1;
  }
  return {};
}

std::string cookie_session_id(const std::string &header) {
  return cookie_value(header, SESSION_COOKIE);
}

int same_secret(const std::string &a, const std::string &b) {
  if (a.size() != b.size() || a.empty()) return 0;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

int64_t steady_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
