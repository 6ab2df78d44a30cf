// Host name patterns, checked before anything is sent: the monitor and
// the driver compare them with the names accesses carry, lowercased.
#include "host_pattern.h"

namespace {

constexpr size_t NAME_AT_MOST = 253;
constexpr size_t PATTERN_AT_MOST = 251;  // "*." and a name
constexpr size_t LABEL_AT_MOST = 63;

bool label_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

std::string check_host_pattern(std::string_view text, std::string *pattern) {
  pattern->clear();
  const std::string shown = "'" + std::string(text.substr(0, 80)) + (text.size() > 80 ? "...'" : "'");
  std::string p;
  for (char c : text) p += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  const bool wildcard = p.rfind("*.", 0) == 0;
  const std::string_view name = std::string_view(p).substr(wildcard ? 2 : 0);
  if (name.empty())
    return "PATTERN " + shown + " is empty: give a host name or *. and a host name";
  if (p.size() > (wildcard ? PATTERN_AT_MOST : NAME_AT_MOST))
    return "PATTERN " + shown + " is " + std::to_string(p.size()) + " characters long; " +
           (wildcard ? "a *. pattern takes at most 251" : "a host name takes at most 253");
  size_t start = 0;
  while (start <= name.size()) {
    const size_t dot = name.find('.', start);
    const size_t end = dot == std::string_view::npos ? name.size() : dot;
    const std::string_view label = name.substr(start, end - start);
    if (label.empty())
      return "PATTERN " + shown + " has an empty label (two dots, or a dot at an end)";
    if (label.size() > LABEL_AT_MOST)
      return "PATTERN " + shown + " has a label of " + std::to_string(label.size()) +
             " characters; a label takes at most 63";
    for (char c : label)
      if (!label_char(c))
        return "PATTERN " + shown + " holds '" + std::string(1, c) +
               "': a host name has letters, digits, hyphens and dots (a * only as its first "
               "label, *.)";
    if (label.front() == '-' || label.back() == '-')
      return "PATTERN " + shown + " has a label that starts or ends with a hyphen";
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  *pattern = std::move(p);
  return {};
}
