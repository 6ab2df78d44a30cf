// HTML building. Every text that comes from the store or a request goes
// through html_escape, the one escaping function, before it joins a page.
#pragma once
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

// & < > " ' as character references; every other byte as it is.
std::string html_escape(std::string_view text);
// A JSON value as escaped text: a string's text, a number's digits, an
// empty text for null.
std::string html_value(const nlohmann::json &value);

struct page_frame {
  std::string title;      // plain text
  std::string nav;        // the menu entry to mark: "dashboard", "sites", ...
  std::string user_name;  // signed in as; empty on the sign-in page
  std::string token;      // the session's token, for the sign-out form
  std::string notice;     // plain text shown above the body, or empty
  bool notice_is_error = false;
};

// The whole document around body (which is HTML already).
std::string html_page(const page_frame &frame, std::string_view body);

// <a href="href">text</a>, both escaped.
std::string html_link(std::string_view href, std::string_view text);

// A table: head cells are plain text; row cells are HTML already.
std::string html_table(const std::vector<std::string> &head,
                       const std::vector<std::vector<std::string>> &rows,
                       std::string_view empty_text = "Nothing recorded.");

// A one-button form posting an action with the session's token.
std::string html_action_button(std::string_view token, std::string_view action,
                               std::string_view address, std::string_view back,
                               std::string_view label);

// A chart the page's script draws: labels and one or two series of
// numbers, as data attributes.
std::string html_chart(std::string_view title, const std::vector<std::string> &labels,
                       const std::vector<long long> &accesses,
                       const std::vector<long long> &blocked);

// A text as one segment of a URL's path, percent-encoded where it must be.
std::string path_segment(std::string_view text);
// The links of an entity to its own page ("/site/203.0.113.5",
// "/site/2001:db8::5").
std::string site_href(std::string_view address);
std::string workstation_href(std::string_view address);
std::string user_href(long long id);
