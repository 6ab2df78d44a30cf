// Escaping of network texts for log lines: what passes as it is, what is
// written as \xNN, and how the copy is cut to its buffer.
#include "base/printable.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string escaped(const std::string &in, size_t size = 256) {
  std::string out(size, '#');
  const size_t n = printable_text(in.data(), in.size(), out.data(), size);
  EXPECT_LT(n, size);
  EXPECT_EQ(out[n], '\0') << "not terminated";
  return out.substr(0, n);
}

TEST(printable_text, EscapesWhatCouldBreakOrForgeALine) {
  struct text_case {
    const char *name;
    std::string in;
    std::string out;
  };
  const text_case cases[] = {
      {"plain text", "www.example.com:8080/a?b=c", "www.example.com:8080/a?b=c"},
      {"space and tilde stay", " ~", " ~"},
      {"line ends", "a\r\nb", "a\\x0d\\x0ab"},
      {"inner zero byte", std::string("a\0b", 3), "a\\x00b"},
      {"tab and escape", "\t\x1b[2J", "\\x09\\x1b[2J"},
      {"delete and high bytes", "\x7f\x80\xff", "\\x7f\\x80\\xff"},
      {"backslash cannot fake an escape", "\\x0a", "\\x5cx0a"},
      {"empty", "", ""},
  };
  for (const text_case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(escaped(c.in), c.out);
  }
}

TEST(printable_text, IsCutToItsBufferNeverInsideAnEscape) {
  struct cut_case {
    std::string in;
    size_t size;
    std::string out;
  };
  const cut_case cases[] = {
      {"abcdef", 4, "abc"},
      {"ab\ncd", 6, "ab"},       // the escape needs 4 more: not begun
      {"ab\ncd", 7, "ab\\x0a"},  // exactly fits
      {"\n", 4, ""},
      {"x", 1, ""},
  };
  for (const cut_case &c : cases) {
    SCOPED_TRACE(c.in + " in " + std::to_string(c.size));
    EXPECT_EQ(escaped(c.in, c.size), c.out);
  }

  char untouched = '#';
  EXPECT_EQ(printable_text("abc", 3, &untouched, 0), 0u);
  EXPECT_EQ(untouched, '#');
}

TEST(printable_text, ReadsOnlyTheGivenLength) {
  // No terminator within len: the helper must not look for one.
  const char bytes[3] = {'a', 'b', 'c'};
  char out[16];
  EXPECT_EQ(printable_text(bytes, 2, out, sizeof out), 2u);
  EXPECT_STREQ(out, "ab");
}

}  // namespace
