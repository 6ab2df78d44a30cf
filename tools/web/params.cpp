// Request values, checked before they reach a statement.
#include "params.h"

#include <charconv>
#include <cstdio>
#include <ctime>

#include "base/ip_address.h"

namespace {

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in(int y, int m) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : days[m - 1];
}

bool digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

int number(std::string_view s) {
  int v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

}  // namespace

int parse_date(std::string_view t, int32_t *out) {
  std::string_view y, m, d;
  if (t.size() == 10 && t[4] == '-' && t[7] == '-') {
    y = t.substr(0, 4), m = t.substr(5, 2), d = t.substr(8, 2);
  } else if (t.size() == 8) {
    y = t.substr(0, 4), m = t.substr(4, 2), d = t.substr(6, 2);
  } else {
    return 0;
  }
  if (!digits(y) || !digits(m) || !digits(d)) return 0;
  const int year = number(y), month = number(m), day = number(d);
  if (year < 1970 || month < 1 || month > 12 || day < 1 || day > days_in(year, month)) return 0;
  *out = year * 10000 + month * 100 + day;
  return 1;
}

int parse_count(std::string_view t, int64_t lo, int64_t hi, int64_t *out) {
  if (!digits(t) || t.size() > 18) return 0;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || p != t.data() + t.size() || v < lo || v > hi) return 0;
  *out = v;
  return 1;
}

int parse_address(std::string_view t, std::string *stored) {
  char text[IP_ADDRESS_TEXT_SIZE];
  if (!store_ip_address_text(t.data(), t.size(), text)) return 0;
  *stored = text;
  return 1;
}

std::string address_slip(std::string_view t) {
  const char *slip = ip_address_text_slip(t.data(), t.size());
  return slip ? std::string(": ") + slip : std::string();
}

int32_t today_date() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return (local.tm_year + 1900) * 10000 + (local.tm_mon + 1) * 100 + local.tm_mday;
}

int32_t add_days(int32_t date, int days) {
  std::tm t{};
  t.tm_year = date / 10000 - 1900;
  t.tm_mon = date / 100 % 100 - 1;
  t.tm_mday = date % 100 + days;
  t.tm_hour = 12;  // away from a change of summer time
  t.tm_isdst = -1;
  std::mktime(&t);
  return (t.tm_year + 1900) * 10000 + (t.tm_mon + 1) * 100 + t.tm_mday;
}

std::string date_text(int64_t date) {
  char out[32];
  std::snprintf(out, sizeof out, "%04d-%02d-%02d", static_cast<int>(date / 10000),
                static_cast<int>(date / 100 % 100), static_cast<int>(date % 100));
  return out;
}

std::string time_text(int64_t time) {
  char out[32];
  std::snprintf(out, sizeof out, "%02d:%02d:%02d", static_cast<int>(time / 10000 % 100),
                static_cast<int>(time / 100 % 100), static_cast<int>(time % 100));
  return out;
}
