// Command-line values, checked before anything is opened or written.
#include "args.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "base/address_text.h"
#include "base/ip_address.h"
#include "base/printable.h"

namespace {

// The value as given, its control characters escaped: a line break in it
// must not make the one-line complaint two, or fake a line of output.
std::string quoted(std::string_view what, std::string_view text) {
  return std::string(what) + " '" + terminal_text(text) + "'";
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool leap_year(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in_month(int y, int m) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap_year(y) ? 29 : days[m - 1];
}

// Digits only, exactly n of them, from text at pos.
bool take_digits(std::string_view text, size_t pos, size_t n, int *out) {
  if (pos + n > text.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (!is_digit(text[i])) return false;
    v = v * 10 + (text[i] - '0');
  }
  *out = v;
  return true;
}

}  // namespace

std::string check_int32(std::string_view what, std::string_view text, int32_t *out) {
  int32_t v = 0;
  const char *end = text.data() + text.size();
  // from_chars takes no '+'; a leading one is allowed as people write it.
  const char *start = text.data();
  if (!text.empty() && text[0] == '+') ++start;
  auto [p, ec] = std::from_chars(start, end, v);
  if (text.empty() || start == end || ec != std::errc() || p != end)
    return quoted(what, text) + " is not a whole number (from -2147483648 to 2147483647)";
  *out = v;
  return {};
}

std::string check_int_range(std::string_view what, std::string_view text, int32_t low,
                            int32_t high, int32_t *out) {
  int32_t v = 0;
  if (!check_int32(what, text, &v).empty() || v < low || v > high)
    return quoted(what, text) + " is not a whole number from " + std::to_string(low) + " to " +
           std::to_string(high);
  *out = v;
  return {};
}

std::string check_real(std::string_view what, std::string_view text, double *out) {
  // strtod needs a terminator; the text is copied, never read past.
  const std::string copy(text);
  char *end = nullptr;
  const double v = copy.empty() ? 0 : std::strtod(copy.c_str(), &end);
  const bool blank_start = !copy.empty() && (copy[0] == ' ' || copy[0] == '\t');
  if (copy.empty() || blank_start || end != copy.c_str() + copy.size() || !std::isfinite(v))
    return quoted(what, text) + " is not a number (such as 0, 12 or 2.5)";
  *out = v;
  return {};
}

std::string check_address(std::string_view what, std::string_view text, std::string *out) {
  char stored[IP_ADDRESS_TEXT_SIZE];
  if (store_ip_address_text(text.data(), text.size(), stored) != 1) {
    const char *slip = ip_address_text_slip(text.data(), text.size());
    return quoted(what, text) +
           " is not a dotted IPv4 address or an IPv6 address (such as 203.0.113.5 or "
           "2001:db8::5)" + (slip ? std::string(": ") + slip : std::string());
  }
  *out = stored;
  return {};
}

std::string check_mask(std::string_view what, std::string_view text, std::string *out) {
  const std::string expected =
      " is not a mask: four groups of three digits or X split by dots, such as 198.051.100.XXX";
  if (text.size() != 15) return quoted(what, text) + expected;
  for (size_t group = 0; group < 4; ++group) {
    const size_t at = group * 4;
    if (group < 3 && text[at + 3] != '.') return quoted(what, text) + expected;
    bool all_digits = true;
    int value = 0;
    for (size_t i = at; i < at + 3; ++i) {
      const char c = text[i];
      if (c == 'x')
        return quoted(what, text) + " is not a mask: the wildcard is a capital X";
      if (c == 'X') {
        all_digits = false;
      } else if (is_digit(c)) {
        value = value * 10 + (c - '0');
      } else {
        return quoted(what, text) + expected;
      }
    }
    if (all_digits && value > 255)
      return quoted(what, text) + " is not a mask: " + std::to_string(value) +
             " is no address byte (0 to 255)";
  }
  *out = std::string(text);
  return {};
}

std::string check_date(std::string_view what, std::string_view text, int32_t *out) {
  int y = 0, m = 0, d = 0;
  bool shaped = false;
  if (text.size() == 10 && text[4] == '-' && text[7] == '-')
    shaped = take_digits(text, 0, 4, &y) && take_digits(text, 5, 2, &m) &&
             take_digits(text, 8, 2, &d);
  else if (text.size() == 8)
    shaped = take_digits(text, 0, 4, &y) && take_digits(text, 4, 2, &m) &&
             take_digits(text, 6, 2, &d);
  if (!shaped || y < 1900 || m < 1 || m > 12 || d < 1 || d > days_in_month(y, m))
    return quoted(what, text) + " is not a date (YYYY-MM-DD, such as 2026-06-14)";
  *out = y * 10000 + m * 100 + d;
  return {};
}

std::string check_text(std::string_view what, std::string_view text, size_t max, bool empty_ok) {
  if (text.empty() && !empty_ok) return std::string(what) + " is empty";
  if (text.find_first_of("\r\n") != std::string_view::npos)
    return std::string(what) + " may not contain a line break";
  if (text.size() > max)
    return std::string(what) + " is longer than " + std::to_string(max) +
           " bytes (the monitor keeps no more)";
  return {};
}

bool mask_matches_address(std::string_view mask, std::string_view mask_address) {
  if (mask.size() != mask_address.size()) return false;
  for (size_t i = 0; i < mask.size(); ++i)
    if (mask[i] != 'X' && mask[i] != mask_address[i]) return false;
  return true;
}

std::string mask_address_of(std::string_view dotted) {
  uint8_t address[4];
  if (parse_ip_text_n(dotted.data(), dotted.size(), address) != 1) return {};
  char text[MASK_ADDRESS_SIZE];
  format_mask_address(text, address);
  return text;
}
