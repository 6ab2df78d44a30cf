// The checked cursor: reads never pass the end; a short read zero-fills,
// marks the cursor truncated, and every later read fails too.
#include "base/byte_cursor.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

// Exactly n bytes on the heap, so that the sanitizer build catches a read
// one past them.
std::unique_ptr<uint8_t[]> exact(const std::string &bytes) {
  std::unique_ptr<uint8_t[]> p(new uint8_t[bytes.size() ? bytes.size() : 1]);
  std::memcpy(p.get(), bytes.data(), bytes.size());
  return p;
}

TEST(ByteCursor, NumbersInBothOrders) {
  const std::string raw("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d", 13);
  auto data = exact(raw);
  byte_cursor c(data.get(), raw.size());
  EXPECT_EQ(c.u8(), 0x01);
  EXPECT_EQ(c.le16(), 0x0302);
  EXPECT_EQ(c.be16(), 0x0405);
  EXPECT_EQ(c.le32(), 0x09080706u);
  EXPECT_EQ(c.be32(), 0x0a0b0c0du);
  EXPECT_TRUE(c.ok());
  EXPECT_EQ(c.left(), 0u);
}

TEST(ByteCursor, AShortReadZeroFillsAndEveryLaterReadFails) {
  struct step {
    size_t length;     // bytes available
    size_t first;      // bytes asked by the first read
    std::string want;  // what that read gives (zero-filled)
  };
  const step steps[] = {
      {0, 4, std::string(4, '\0')},
      {3, 4, std::string("abc\0", 4)},
      {4, 4, "abcd"},
  };
  for (const step &s : steps) {
    SCOPED_TRACE(s.length);
    auto data = exact(std::string("abcdefgh").substr(0, s.length));
    byte_cursor c(data.get(), s.length);
    char out[8];
    std::memset(out, 'x', sizeof out);
    const bool whole = s.first <= s.length;
    EXPECT_EQ(c.bytes(out, s.first), whole);
    EXPECT_EQ(std::string(out, s.first), s.want);
    EXPECT_EQ(c.ok(), whole);
    if (!whole) {
      EXPECT_EQ(c.le16(), 0);
      EXPECT_FALSE(c.skip(1));
      EXPECT_EQ(c.left(), 0u);
      EXPECT_TRUE(c.text().empty());
      EXPECT_EQ(c.peek(), '\0');
    }
  }
}

TEST(ByteCursor, TextsStopAtTheirTerminatorOrTheEnd) {
  const std::string raw("user\0host.example\0tail", 22);
  auto data = exact(raw);
  byte_cursor c(data.get(), raw.size());
  EXPECT_EQ(c.text(), "user");
  EXPECT_EQ(c.until_any(".:"), "host");
  EXPECT_EQ(c.peek(), '.');
  EXPECT_TRUE(c.skip(1));
  EXPECT_EQ(c.text(), "example");
  EXPECT_EQ(c.peek_rest(), "tail");
  EXPECT_EQ(c.text(), "tail");  // no terminator: to the end
  EXPECT_EQ(c.left(), 0u);
  EXPECT_TRUE(c.ok());
  EXPECT_FALSE(c.skip(1));
  EXPECT_FALSE(c.ok());
}

TEST(ByteCursor, NullDataIsEmpty) {
  byte_cursor c(nullptr, 10);
  EXPECT_EQ(c.left(), 0u);
  EXPECT_TRUE(c.peek_rest().empty());
  EXPECT_EQ(c.u8(), 0);
  EXPECT_FALSE(c.ok());
}

}  // namespace
