// The line-and-token helper the text protocols share (HTTP, FTP, NNTP,
// GOPHER), and the command table each of them keeps.
//
// A line ends in LF; a CR right before the LF is part of the line end
// (CR LF is what the RFCs send, a lone LF is accepted). A line with no LF
// yet is never complete: the caller gets PARSE_MORE, however long it is,
// and its buffer limit ends the wait. A command line is a token, the
// blanks (SP or TAB) after it, and an argument that is the rest of the
// line exactly as sent, spaces included. Tokens compare without ASCII
// case ("retr" is RETR).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>

struct text_line {
  std::string_view text;  // the line without its CR LF or LF
  size_t length = 0;      // the line's bytes through its LF
};

// The line at the start of buf: PARSE_FOUND, or PARSE_MORE while no LF is
// there.
int next_line(const uint8_t *buf, size_t len, text_line *out);

struct command_line {
  std::string_view command;   // the first token as sent
  std::string_view argument;  // after the blanks that follow it; may be empty
};
command_line split_command(std::string_view line);

// a and b equal but for ASCII case.
bool same_token(std::string_view a, std::string_view b);

// One entry of a protocol's command table: the command's name and what the
// protocol does with it (the protocol's own code).
struct line_command {
  std::string_view name;
  int action;
};

// The entry whose name is token (any case), or nullptr.
const line_command *find_command(const line_command *table, size_t count, std::string_view token);
template <size_t N>
const line_command *find_command(const line_command (&table)[N], std::string_view token) {
  return find_command(table, N, token);
}

// The next complete command line at the start of buf, split, and its
// entry in table (nullptr when the command is not in it): PARSE_FOUND, or
// PARSE_MORE while the line is not complete.
struct command_step {
  text_line line;
  command_line command;
  const line_command *entry = nullptr;
};
int next_command_in(const uint8_t *buf, size_t len, const line_command *table, size_t count,
                    command_step *out);
template <size_t N>
int next_command(const uint8_t *buf, size_t len, const line_command (&table)[N],
                 command_step *out) {
  return next_command_in(buf, len, table, N, out);
}
