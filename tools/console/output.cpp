// Records and replies on standard output. Each line is flushed as it is
// written, so a program reading the console's output sees every access as
// it happens.
#include "output.h"

#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "base/address_text.h"
#include "base/ip_address.h"
#include "base/printable.h"

namespace {

using json = nlohmann::ordered_json;

// Names and texts come from captured traffic: a control character in one
// must not reach the operator's terminal as itself.
std::string printable(std::string_view s) { return terminal_text(s); }

std::string or_dash(std::string_view s) { return s.empty() ? "-" : printable(s); }

std::string local_time(std::time_t when, const char *format) {
  std::tm tm{};
  localtime_r(&when, &tm);
  char text[64];
  return std::strftime(text, sizeof text, format, &tm) ? text : "";
}

// Dotted IPv4 as always; IPv6 in RFC 5952's form.
std::string ip_text(const ip_address &address) {
  char text[IP_ADDRESS_TEXT_SIZE];
  format_ip_address(text, address);
  return text;
}

std::string mac_text(const uint8_t mac[6]) {
  char text[MAC_TEXT_SIZE];
  format_mac(text, mac);
  return text;
}

void put_line(const std::string &line) {
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Texts from traffic need not be UTF-8; a bad byte becomes U+FFFD instead
// of ending the console.
void put_json(const json &j) { put_line(j.dump(-1, ' ', false, json::error_handler_t::replace)); }

// The entries of a list reply, one a line ("a\nb\n").
std::vector<std::string_view> entries(std::string_view list) {
  std::vector<std::string_view> out;
  while (!list.empty()) {
    const size_t end = list.find('\n');
    const std::string_view entry = list.substr(0, end);
    if (!entry.empty()) out.push_back(entry);
    if (end == std::string_view::npos) break;
    list.remove_prefix(end + 1);
  }
  return out;
}

}  // namespace

void print_access(const output_style &style, const rt_access_view &a, std::time_t when) {
  if (style.json) {
    put_json({{"type", "access"},
              {"time", local_time(when, "%Y-%m-%dT%H:%M:%S%z")},
              {"passed", a.passed},
              {"workstation", ip_text(a.client_address)},
              {"mac", mac_text(a.client_mac)},
              {"site", ip_text(a.site_address)},
              {"site_blocked", a.site_blocked},
              {"workstation_name", a.client_name},
              {"site_name", a.site_name},
              {"text", a.text}});
    return;
  }
  put_line(local_time(when, "%H:%M:%S") + (a.passed ? " passed  " : " BLOCKED ") +
           ip_text(a.client_address) + " " + mac_text(a.client_mac) + " " +
           or_dash(a.client_name) + " -> " + ip_text(a.site_address) +
           (a.site_blocked ? " [site blocked] " : " [site open] ") + or_dash(a.site_name) + ": " +
           printable(a.text));
}

void print_groups(const output_style &style, std::string_view list) {
  const auto groups = entries(list);
  if (style.json) {
    put_json({{"type", "groups"}, {"groups", groups}});
    return;
  }
  for (std::string_view g : groups) put_line(printable(g));
}

void print_words(const output_style &style, std::string_view group, std::string_view list) {
  const auto words = entries(list);
  if (style.json) {
    put_json({{"type", "words"}, {"group", group}, {"words", words}});
    return;
  }
  for (std::string_view w : words) put_line(printable(w));
}

void print_capability(const output_style &style, long code) {
  if (style.json) {
    put_json({{"type", "capability"}, {"code", code}});
    return;
  }
  // The monitor answers -2 when no user has the password (or the lookup
  // failed).
  put_line(code == -2 ? "no such user" : "capability: " + std::to_string(code));
}

void print_sent(const output_style &style, std::string_view command, bool through_queue) {
  if (style.json) {
    put_json({{"type", "sent"}, {"command", command}, {"via", through_queue ? "queue" : "pipe"}});
    return;
  }
  put_line(std::string(command) +
           (through_queue ? ": queued for the monitor" : ": taken by the monitor"));
}
