// Host names: where each protocol carries one, and the one way they are
// written.
#include "apps/host_names.h"

#include <cstring>

namespace {

constexpr size_t NAME_MAX = 253, LABEL_MAX = 63;

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
bool digit(char c) { return c >= '0' && c <= '9'; }
bool name_char(char c) {
  return (c >= 'a' && c <= 'z') || digit(c) || c == '-' || c == '_';
}

// s with a ":port" at its end taken off; an IPv6 literal (bracketed, or
// with more than one ':') is *literal.
std::string_view without_port(std::string_view s, bool *literal) {
  *literal = false;
  if (!s.empty() && s.front() == '[') {
    *literal = true;
    return s;
  }
  const size_t colon = s.rfind(':');
  if (colon == std::string_view::npos) return s;
  if (s.find(':') != colon) {
    *literal = true;
    return s;
  }
  for (char c : s.substr(colon + 1))
    if (!digit(c)) return s;  // left for the name check to refuse
  return s.substr(0, colon);
}

// The checked name of s (no port) into out.
host_check check_name(std::string_view s, char out[HOST_TEXT_SIZE], size_t *len) {
  if (!s.empty() && s.back() == '.') s.remove_suffix(1);
  if (s.empty()) return HOST_BAD;
  if (s.size() > NAME_MAX) return HOST_BAD;
  size_t label = 0;
  bool all_digits = true;
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == '.') {
      if (label == 0 || label > LABEL_MAX) return HOST_BAD;
      if (out[i - 1] == '-' || out[i - label] == '-') return HOST_BAD;
      if (i == s.size()) break;
      out[i] = '.';
      label = 0;
      all_digits = true;
      continue;
    }
    const char c = lower(s[i]);
    if (!name_char(c)) return HOST_BAD;
    all_digits = all_digits && digit(c);
    out[i] = c;
    ++label;
  }
  if (all_digits) {
    // Four numbers: a dotted IPv4 address; any other all-digit end is no name.
    size_t dots = 0;
    for (char c : s) dots += c == '.';
    bool numbers = true;
    for (char c : s) numbers = numbers && (digit(c) || c == '.');
    return numbers && dots == 3 ? HOST_LITERAL : HOST_BAD;
  }
  out[s.size()] = 0;
  *len = s.size();
  return s.size() > HOST_CARRIED_MAX ? HOST_TOO_LONG : HOST_OK;
}

}  // namespace

host_check host_normalise(std::string_view raw, bool with_port, char out[HOST_TEXT_SIZE],
                          size_t *len) {
  *len = 0;
  out[0] = 0;
  if (raw.empty()) return HOST_NONE;
  bool literal = false;
  std::string_view s = raw;
  if (with_port) {
    s = without_port(raw, &literal);
  } else if (s.front() == '[' || s.find(':') != std::string_view::npos) {
    literal = s.find('.') == std::string_view::npos || s.front() == '[';
  }
  if (literal) return HOST_LITERAL;
  const host_check r = check_name(s, out, len);
  if (r != HOST_OK && r != HOST_TOO_LONG) {
    *len = 0;
    out[0] = 0;
  }
  return r;
}

std::string_view http_request_host(std::string_view method, std::string_view target,
                                   std::string_view host_field) {
  if (method == "CONNECT") return target;
  const size_t scheme = target.find("://");
  if (scheme == std::string_view::npos || scheme == 0 ||
      target.substr(0, scheme).find('/') != std::string_view::npos)
    return host_field;
  std::string_view authority = target.substr(scheme + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  const size_t at = authority.rfind('@');
  if (at != std::string_view::npos) authority.remove_prefix(at + 1);
  return authority;
}

std::string_view socks4a_host(std::string_view request) {
  constexpr size_t FIXED = 8;
  if (request.size() <= FIXED) return {};
  const auto *b = reinterpret_cast<const unsigned char *>(request.data());
  if (b[4] != 0 || b[5] != 0 || b[6] != 0 || b[7] == 0) return {};
  const size_t user_end = request.find('\0', FIXED);
  if (user_end == std::string_view::npos) return {};
  const size_t host_end = request.find('\0', user_end + 1);
  if (host_end == std::string_view::npos) return {};
  return request.substr(user_end + 1, host_end - user_end - 1);
}

bool host_pattern_normalise(std::string_view raw, char out[HOST_TEXT_SIZE], size_t *len) {
  *len = 0;
  out[0] = 0;
  const bool wildcard = raw.substr(0, 2) == "*.";
  if (wildcard) raw.remove_prefix(2);
  char name[HOST_TEXT_SIZE];
  size_t n = 0;
  const host_check r = raw.empty() ? HOST_BAD : check_name(raw, name, &n);
  // A pattern longer than a carried name still matches a name from DNS.
  if (r != HOST_OK && r != HOST_TOO_LONG) return false;
  const size_t prefix = wildcard ? 2 : 0;
  if (prefix + n >= HOST_TEXT_SIZE) return false;
  if (wildcard) std::memcpy(out, "*.", 2);
  std::memcpy(out + prefix, name, n + 1);
  *len = prefix + n;
  return true;
}
