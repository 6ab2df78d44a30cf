// The three output forms of lists and reports.
#include "output.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <string>

#include <unistd.h>

#include "base/printable.h"

#ifdef VANTREL_ADMIN_JSON
#include <nlohmann/json.hpp>
#endif

namespace {

// Columns a text takes on a terminal: one a character, counting UTF-8
// continuation bytes as part of the character before.
size_t display_width(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xc0) != 0x80) ++n;
  return n;
}

std::string real_text(double v) {
  char text[64];
  std::snprintf(text, sizeof text, "%.15g", v);
  return text;
}

std::string cell_text(const out_cell &c) {
  switch (c.kind) {
    case out_cell::TEXT:
      return c.text;
    case out_cell::INTEGER:
      return std::to_string(c.integer);
    case out_cell::REAL:
      return real_text(c.real);
    case out_cell::EMPTY:
      break;
  }
  return {};
}

bool is_number(const out_cell &c) {
  return c.kind == out_cell::INTEGER || c.kind == out_cell::REAL;
}

std::string header_text(const std::string &column) {
  std::string out;
  for (char ch : column) out += static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return out;
}

void print_terminal(const out_table &t) {
  const size_t n = t.columns.size();
  std::vector<std::vector<std::string>> texts;
  std::vector<size_t> width(n, 0);
  for (size_t i = 0; i < n; ++i) width[i] = display_width(header_text(t.columns[i]));
  for (const auto &row : t.rows) {
    std::vector<std::string> line;
    for (size_t i = 0; i < n && i < row.size(); ++i) {
      line.push_back(for_terminal(cell_text(row[i])));
      width[i] = std::max(width[i], display_width(line.back()));
    }
    texts.push_back(std::move(line));
  }
  // Numbers line up on the right; the last column is not padded.
  std::vector<bool> numeric(n, false);
  for (const auto &row : t.rows)
    for (size_t i = 0; i < n && i < row.size(); ++i)
      if (is_number(row[i])) numeric[i] = true;
  auto put_line = [&](const std::vector<std::string> &cells) {
    std::string out;
    for (size_t i = 0; i < cells.size(); ++i) {
      const size_t pad = width[i] - display_width(cells[i]);
      if (i) out += "  ";
      if (numeric[i]) out.append(pad, ' ');
      out += cells[i];
      if (!numeric[i] && i + 1 < cells.size()) out.append(pad, ' ');
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    std::fputs(out.c_str(), stdout);
    std::fputc('\n', stdout);
  };
  std::vector<std::string> header;
  for (const std::string &c : t.columns) header.push_back(header_text(c));
  put_line(header);
  for (const auto &line : texts) put_line(line);
}

// RFC 4180: a field with a comma, quote, line break or edge blank is
// quoted, its quotes doubled; every byte is kept.
std::string csv_field(const std::string &s) {
  const bool quote = s.find_first_of(",\"\r\n") != std::string::npos ||
                     (!s.empty() && (s.front() == ' ' || s.back() == ' '));
  if (!quote) return s;
  std::string out = "\"";
  for (char c : s) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// To a terminal a field has its control characters written as \xNN, as the
// table has (a page title from captured traffic may hold ESC [ ...); to a
// pipe or a file every byte stays as stored, for the program reading it.
void print_csv(const out_table &t) {
  const bool terminal = isatty(fileno(stdout)) == 1;
  auto put_line = [terminal](const std::vector<std::string> &fields) {
    std::string out;
    for (size_t i = 0; i < fields.size(); ++i) {
      if (i) out += ',';
      out += csv_field(terminal ? for_terminal(fields[i]) : fields[i]);
    }
    out += '\n';
    std::fwrite(out.data(), 1, out.size(), stdout);
  };
  put_line(t.columns);
  for (const auto &row : t.rows) {
    std::vector<std::string> fields;
    for (const out_cell &c : row) fields.push_back(cell_text(c));
    put_line(fields);
  }
}

#ifdef VANTREL_ADMIN_JSON
void print_json(const out_table &t) {
  using json = nlohmann::ordered_json;
  json all = json::array();
  for (const auto &row : t.rows) {
    json o = json::object();
    for (size_t i = 0; i < t.columns.size() && i < row.size(); ++i) {
      const out_cell &c = row[i];
      switch (c.kind) {
        case out_cell::TEXT:
          o[t.columns[i]] = c.text;
          break;
        case out_cell::INTEGER:
          o[t.columns[i]] = c.integer;
          break;
        case out_cell::REAL:
          o[t.columns[i]] = std::isfinite(c.real) ? json(c.real) : json(nullptr);
          break;
        case out_cell::EMPTY:
          o[t.columns[i]] = nullptr;
          break;
      }
    }
    all.push_back(std::move(o));
  }
  // JSON holds Unicode text: a stored byte that is not UTF-8 comes out as
  // U+FFFD (the table and csv forms keep it).
  const std::string text = all.dump(-1, ' ', false, json::error_handler_t::replace);
  std::fputs(text.c_str(), stdout);
  std::fputc('\n', stdout);
}
#endif

}  // namespace

int parse_format(std::string_view name, out_format *format) {
  if (name == "table") *format = out_format::table;
  else if (name == "csv") *format = out_format::csv;
  else if (name == "json") *format = out_format::json;
  else return 0;
  return 1;
}

bool json_built_in() {
#ifdef VANTREL_ADMIN_JSON
  return true;
#else
  return false;
#endif
}

out_cell text_cell(std::string_view text) {
  out_cell c;
  c.kind = out_cell::TEXT;
  c.text = std::string(text);
  return c;
}

out_cell int_cell(long long value) {
  out_cell c;
  c.kind = out_cell::INTEGER;
  c.integer = value;
  return c;
}

out_cell real_cell(double value) {
  out_cell c;
  c.kind = out_cell::REAL;
  c.real = value;
  return c;
}

out_cell date_cell(int64_t date) {
  if (date <= 0) return {};
  char text[32];
  std::snprintf(text, sizeof text, "%04lld-%02lld-%02lld", static_cast<long long>(date / 10000),
                static_cast<long long>(date / 100 % 100), static_cast<long long>(date % 100));
  return text_cell(text);
}

out_cell stamp_cell(int64_t stamp) {
  if (stamp <= 0) return {};
  const int64_t date = stamp / 1000000, time = stamp % 1000000;
  char text[48];
  std::snprintf(text, sizeof text, "%04lld-%02lld-%02lld %02lld:%02lld:%02lld",
                static_cast<long long>(date / 10000), static_cast<long long>(date / 100 % 100),
                static_cast<long long>(date % 100), static_cast<long long>(time / 10000),
                static_cast<long long>(time / 100 % 100), static_cast<long long>(time % 100));
  return text_cell(text);
}

std::string for_terminal(std::string_view s) { return terminal_text(s); }

void print_table(const out_table &table, out_format format) {
  switch (format) {
    case out_format::table:
      print_terminal(table);
      break;
    case out_format::csv:
      print_csv(table);
      break;
    case out_format::json:
#ifdef VANTREL_ADMIN_JSON
      print_json(table);
#endif
      break;
  }
  std::fflush(stdout);
}
