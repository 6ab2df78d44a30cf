// Lines and command tokens of the text protocols (lines.h).
#include "apps/lines.h"

#include "apps/apps.h"
#include "base/byte_cursor.h"

namespace {

char fold(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
bool blank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

int next_line(const uint8_t *buf, size_t len, text_line *out) {
  *out = text_line{};
  byte_cursor in(buf, len);
  std::string_view text = in.until_any("\n");
  if (in.peek() != '\n') return PARSE_MORE;  // no LF yet (a zero byte is text)
  in.skip(1);
  if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  out->text = text;
  out->length = in.pos;
  return PARSE_FOUND;
}

command_line split_command(std::string_view line) {
  command_line c;
  size_t end = 0;
  while (end < line.size() && !blank(line[end])) ++end;
  c.command = line.substr(0, end);
  while (end < line.size() && blank(line[end])) ++end;
  c.argument = line.substr(end);
  return c;
}

bool same_token(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (fold(a[i]) != fold(b[i])) return false;
  return true;
}

const line_command *find_command(const line_command *table, size_t count, std::string_view token) {
  for (size_t i = 0; i < count; ++i)
    if (same_token(table[i].name, token)) return &table[i];
  return nullptr;
}

int next_command_in(const uint8_t *buf, size_t len, const line_command *table, size_t count,
                    command_step *out) {
  *out = command_step{};
  if (next_line(buf, len, &out->line) != PARSE_FOUND) return PARSE_MORE;
  out->command = split_command(out->line.text);
  out->entry = find_command(table, count, out->command.command);
  return PARSE_FOUND;
}
