// Texts that came from the network, made safe to write into a log line:
// a record's bytes must never end a line early or start a forged one.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

// Copies len bytes of in to out (size bytes, terminator included), each
// control character (0-31), byte above 126 and backslash written as \xNN
// (two lower-case hex digits); a backslash is escaped too, so that a
// literal "\x0a" in the input cannot pass for an escaped line feed. The
// copy is cut before the first character (or whole escape) that would not
// fit. Returns the length written, without the terminator; with size 0
// nothing is written.
size_t printable_text(const char *in, size_t len, char *out, size_t size);

// A text for an operator's terminal: control characters (0-31 and 127)
// written as \xNN, so that a name from captured traffic cannot move the
// cursor or clear the screen; every other byte, UTF-8 included, as it is.
std::string terminal_text(std::string_view s);
