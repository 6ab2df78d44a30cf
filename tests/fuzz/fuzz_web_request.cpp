// Fuzz target: what a request to vantrel-web brings, past the HTTP layer
// (cpp-httplib parses the request line, headers and query; its routes and
// request handler are not reachable without a socket). An input names a
// page, the address or id in its path, and its query parameters; the
// page's data is made from a small store and then its HTML, as a signed-in
// request gets it. The session cookie header and the action names, which
// the gate and the action routes read before any page, are read too.
//
// Input: byte 0 picks the page; then lines: the path argument, the Cookie
// header, then one "name=value" parameter a line (a name may repeat).
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "actions.h"
#include "html.h"
#include "pages.h"
#include "params.h"
#include "sessions.h"
#include "support/temp_install.h"

namespace {

using data_fn = void (*)(const web_request &, web_answer *);
using html_fn = std::string (*)(const json &, const web_request &);


struct page {
  data_fn data;
  html_fn html;
};
#define REPORT_PAGE(kind) \
  { report_data_of<report_kind::kind>, report_html_of<report_kind::kind> }
const page PAGES[] = {
    {dashboard_data, dashboard_html},     {live_data, live_html},
    {policy_data, policy_html},           {site_data, site_html},
    {workstation_data, workstation_html}, {user_data, user_html},
    REPORT_PAGE(sites),                   REPORT_PAGE(workstations),
    REPORT_PAGE(users),                   REPORT_PAGE(pages),
    REPORT_PAGE(blocked),                 REPORT_PAGE(days),
    REPORT_PAGE(hours),
};
constexpr size_t PAGE_COUNT = sizeof PAGES / sizeof PAGES[0];

web_config *set_up_once() {
  static std::unique_ptr<temp_install> install;
  static web_config config;
  if (install) return &config;
  install = std::make_unique<temp_install>();
  install->sql(
      "INSERT INTO Sites (SiteAddress, SiteName, Hits, Blocked, DateInt, TimeInt)"
      " VALUES ('203.0.113.5', 'example.org', 3, 1, 20240501, 93015),"
      " ('2001:db8::5', 'v6.example.org', 1, 0, 20240501, 93017);"
      "INSERT INTO Workstations (WorkstationAddress, WorkstationName, Hits, DateInt)"
      " VALUES ('198.51.100.7', 'ws7', 3, 20240501), ('2001:db8::7', 'ws7v6', 1, 20240501);"
      "INSERT INTO Users (Name, Password) VALUES ('ann', 'x');"
      "INSERT INTO Pages (SiteId, PageTitle) VALUES (1, '<b>home</b>');"
      "INSERT INTO XRef (WorkStationId, SiteId, PageId, UserId, Violation, DateInt, TimeInt)"
      " VALUES (1, 1, 1, 1, 0, 20240501, 93015), (1, 1, 1, 1, 22, 20240501, 93016),"
      " (2, 2, 1, 1, 0, 20240501, 93017);"
      "INSERT INTO Days (DayDate, Violation, Access) VALUES (20240501, 1, 2);");
  config.store = install->db_path;
  config.busy_ms = 50;
  config.admin_program = "/bin/false";  // never run here
  return &config;
}

int hex_value(char c) {
  return c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
}

// A path segment holds only the characters that stay as they are and
// "%XX", and decodes to the text it was made from.
void check_segment(std::string_view text) {
  const std::string segment = path_segment(text);
  std::string decoded;
  for (size_t i = 0; i < segment.size(); ++i) {
    const char c = segment[i];
    if (c == '%') {
      if (i + 2 >= segment.size()) std::abort();
      const int hi = hex_value(segment[i + 1]), lo = hex_value(segment[i + 2]);
      if (hi < 0 || lo < 0) std::abort();
      decoded += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '.' || c == ':' || c == '-' || c == '_' || c == '~') {
      decoded += c;
    } else {
      std::abort();
    }
  }
  if (decoded != text) std::abort();
}

std::string_view next_line(std::string_view &s) {
  const size_t end = s.find('\n');
  std::string_view line = s.substr(0, end);
  s.remove_prefix(end == std::string_view::npos ? s.size() : end + 1);
  return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  const web_config *config = set_up_once();
  std::string_view rest(reinterpret_cast<const char *>(data + 1), size - 1);
  const std::string_view path_arg = next_line(rest);
  const std::string_view cookie = next_line(rest);
  web_params params;
  while (!rest.empty()) {
    const std::string_view line = next_line(rest);
    const size_t eq = line.find('=');
    params.emplace(std::string(line.substr(0, eq)),
                   eq == std::string_view::npos ? std::string() : std::string(line.substr(eq + 1)));
  }

  // The gate and the action routes.
  session_info s;
  (void)session_find(cookie_session_id(std::string(cookie)), steady_seconds(), &s);
  (void)find_action(path_arg);
  check_segment(path_arg);
  int32_t date;
  int64_t count;
  std::string dotted;
  for (const auto &[name, value] : params) {
    (void)parse_date(value, &date);
    (void)parse_count(value, 0, 1000, &count);
    (void)parse_address(value, &dotted);
  }

  web_request r;
  r.config = config;
  r.params = &params;
  r.path_arg = std::string(path_arg);
  r.path = "/page";
  r.token = "00112233445566778899aabbccddeeff";
  const page &p = PAGES[data[0] % PAGE_COUNT];
  web_answer a;
  p.data(r, &a);
  if (a.status == 200) {
    const std::string html = p.html(a.data, r);
    (void)json_text(a.data);
  } else if (a.status != 400 && a.status != 404) {
    std::abort();  // the store is there: only the request can be wrong
  }
  return 0;
}
