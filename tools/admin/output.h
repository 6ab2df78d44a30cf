// Lists and reports on standard output: aligned for a terminal (table),
// a header line and one line a row (csv), or one JSON array of objects
// (json). Page titles and names come from captured traffic, so what goes
// to a terminal has its control characters written as \xNN: the table
// always (it is the terminal's form), csv when standard output is a
// terminal; csv to a pipe or file, and json, keep the texts as stored.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

enum class out_format { table, csv, json };

// "table", "csv" or "json": 1 with *format set. A build without the JSON
// library takes "json" as a name but not as a format; json_built_in says
// which.
int parse_format(std::string_view name, out_format *format);
bool json_built_in();

struct out_cell {
  enum kind_t { TEXT, INTEGER, REAL, EMPTY } kind = EMPTY;
  std::string text;
  long long integer = 0;
  double real = 0;
};
out_cell text_cell(std::string_view text);
out_cell int_cell(long long value);
out_cell real_cell(double value);
// A moment as the store keeps it (YYYYMMDDHHMMSS, or a YYYYMMDD date)
// written "2026-06-14 09:05:00" / "2026-06-14"; 0 is empty.
out_cell stamp_cell(int64_t stamp);
out_cell date_cell(int64_t date);

struct out_table {
  std::vector<std::string> columns;  // snake_case: the JSON keys and the csv header
  std::vector<std::vector<out_cell>> rows;
};

void print_table(const out_table &table, out_format format);

// A text for the operator's terminal: control characters as \xNN, other
// bytes as they are. Messages echo names and words through it.
std::string for_terminal(std::string_view text);
