// The page frame and small HTML pieces.
#include "html.h"

namespace {

struct nav_entry {
  const char *key, *href, *label;
};
const nav_entry nav_entries[] = {
    {"dashboard", "/", "Dashboard"},
    {"sites", "/sites", "Sites"},
    {"workstations", "/workstations", "Workstations"},
    {"users", "/users", "Users"},
    {"pages", "/pages", "Pages"},
    {"blocked", "/blocked", "Blocked"},
    {"hosts", "/hosts", "Hosts"},
    {"live", "/live", "Live"},
    {"policy", "/policy", "Policy"},
};

std::string join_numbers(const std::vector<long long> &v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += ',';
    out += std::to_string(v[i]);
  }
  return out;
}

}  // namespace

std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
        break;
    }
  }
  return out;
}

std::string html_value(const nlohmann::json &v) {
  if (v.is_string()) return html_escape(v.get_ref<const std::string &>());
  if (v.is_null()) return {};
  return html_escape(v.dump());
}

std::string html_page(const page_frame &f, std::string_view body) {
  std::string out =
      "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
      "<title>" +
      html_escape(f.title) +
      " - Vantrel Monitor</title>"
      "<link rel=\"stylesheet\" href=\"/static/app.css\">";
  if (!f.user_name.empty()) out += "<script src=\"/static/app.js\" defer></script>";
  out += "</head><body><header><span class=\"brand\">Vantrel Monitor</span>";
  if (!f.user_name.empty()) {
    out += "<nav>";
    for (const nav_entry &e : nav_entries) {
      out += "<a href=\"";
      out += e.href;
      out += f.nav == e.key ? "\" class=\"current\">" : "\">";
      out += e.label;
      out += "</a>";
    }
    out +=
        "</nav><form method=\"post\" action=\"/signout\" class=\"signout\">"
        "<input type=\"hidden\" name=\"token\" value=\"" +
        html_escape(f.token) +
        "\">"
        "<span>" +
        html_escape(f.user_name) + "</span> <button>Sign out</button></form>";
  }
  out += "</header><main><h1>" + html_escape(f.title) + "</h1>";
  if (!f.notice.empty())
    out += std::string("<p class=\"notice") + (f.notice_is_error ? " error" : "") +
           "\" role=\"status\">" + html_escape(f.notice) + "</p>";
  out += body;
  out += "</main></body></html>\n";
  return out;
}

std::string html_link(std::string_view href, std::string_view text) {
  return "<a href=\"" + html_escape(href) + "\">" + html_escape(text) + "</a>";
}

std::string html_table(const std::vector<std::string> &head,
                       const std::vector<std::vector<std::string>> &rows,
                       std::string_view empty_text) {
  if (rows.empty()) return "<p class=\"empty\">" + html_escape(empty_text) + "</p>";
  std::string out = "<table><thead><tr>";
  for (const std::string &h : head) out += "<th>" + html_escape(h) + "</th>";
  out += "</tr></thead><tbody>";
  for (const auto &row : rows) {
    out += "<tr>";
    for (const std::string &cell : row) out += "<td>" + cell + "</td>";
    out += "</tr>";
  }
  out += "</tbody></table>";
  return out;
}

std::string html_action_button(std::string_view token, std::string_view action,
                               std::string_view address, std::string_view back,
                               std::string_view label) {
  return "<form method=\"post\" action=\"/action\" class=\"inline\">"
         "<input type=\"hidden\" name=\"token\" value=\"" +
         html_escape(token) +
         "\">"
         "<input type=\"hidden\" name=\"action\" value=\"" +
         html_escape(action) +
         "\">"
         "<input type=\"hidden\" name=\"address\" value=\"" +
         html_escape(address) +
         "\">"
         "<input type=\"hidden\" name=\"back\" value=\"" +
         html_escape(back) +
         "\">"
         "<button>" +
         html_escape(label) + "</button></form>";
}

std::string html_chart(std::string_view title, const std::vector<std::string> &labels,
                       const std::vector<long long> &accesses,
                       const std::vector<long long> &blocked) {
  std::string label_text;
  for (size_t i = 0; i < labels.size(); ++i) {
    if (i) label_text += ',';
    label_text += labels[i];
  }
  return "<figure class=\"chart\" data-title=\"" + html_escape(title) + "\" data-labels=\"" +
         html_escape(label_text) + "\" data-accesses=\"" + join_numbers(accesses) +
         "\" data-blocked=\"" + join_numbers(blocked) + "\"><figcaption>" + html_escape(title) +
         "</figcaption></figure>";
}

// An address as one path segment: the characters of either family's text
// (digits, letters, '.', ':') as they are, since a ':' past the path's
// first '/' starts no scheme; any other byte a row might hold
// percent-encoded, so it can neither end the segment nor start a query.
std::string path_segment(std::string_view text) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
        c == ':' || c == '-' || c == '_' || c == '~') {
      out += ch;
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string site_href(std::string_view address) { return "/site/" + path_segment(address); }
std::string workstation_href(std::string_view address) {
  return "/workstation/" + path_segment(address);
}
std::string user_href(long long id) { return "/user/" + std::to_string(id); }
