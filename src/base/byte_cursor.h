// A checked reader over (pointer, length): every read says how many bytes
// it needs, and nothing past the end is ever touched. A read that runs
// short copies what is left, zero-fills the rest and marks the cursor
// truncated; from then on every read gives zeros and fails, so a parser can
// read a whole header and check once. Truncated (the data ends early) is
// told apart from invalid, which is the parser's own verdict.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

struct byte_cursor {
  const uint8_t *data = nullptr;
  size_t size = 0;
  size_t pos = 0;
  bool truncated = false;

  byte_cursor(const void *bytes, size_t length)
      : data(static_cast<const uint8_t *>(bytes)), size(bytes ? length : 0) {}

  size_t left() const { return truncated ? 0 : size - pos; }
  bool ok() const { return !truncated; }

  // n bytes into out; false (and out zero-filled past what was left) when
  // fewer remain.
  bool bytes(void *out, size_t n) {
    auto *o = static_cast<uint8_t *>(out);
    size_t k = n < left() ? n : left();
    if (k) std::memcpy(o, data + pos, k);
    pos += k;
    if (k == n) return true;
    std::memset(o + k, 0, n - k);
    truncated = true;
    return false;
  }
  bool skip(size_t n) {
    if (n <= left()) {
      pos += n;
      return true;
    }
    pos = size;
    truncated = true;
    return false;
  }
  uint8_t u8() {
    uint8_t b = 0;
    bytes(&b, 1);
    return b;
  }
  uint16_t le16() {
    uint8_t b[2];
    bytes(b, 2);
    return static_cast<uint16_t>(b[0] | (b[1] << 8));
  }
  uint16_t be16() {
    uint8_t b[2];
    bytes(b, 2);
    return static_cast<uint16_t>((b[0] << 8) | b[1]);
  }
  uint32_t le32() {
    uint8_t b[4];
    bytes(b, 4);
    return static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
           static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24;
  }
  uint32_t be32() {
    uint8_t b[4];
    bytes(b, 4);
    return static_cast<uint32_t>(b[0]) << 24 | static_cast<uint32_t>(b[1]) << 16 |
           static_cast<uint32_t>(b[2]) << 8 | static_cast<uint32_t>(b[3]);
  }

  // Text views; none of them copies.
  // The text up to the next zero byte, or to the end when there is none;
  // the terminator is passed over.
  std::string_view text() {
    std::string_view rest = peek_rest();
    size_t n = rest.find('\0');
    if (n == std::string_view::npos) {
      pos = size;
      return rest;
    }
    pos += n + 1;
    return rest.substr(0, n);
  }
  // The text up to (not including) the first byte of stop, or to the end.
  std::string_view until_any(std::string_view stop) {
    std::string_view rest = peek_rest();
    size_t n = rest.find_first_of(stop);
    if (n == std::string_view::npos) n = rest.size();
    pos += n;
    return rest.substr(0, n);
  }
  // The next byte as a character without taking it; 0 at the end.
  char peek() const { return left() ? static_cast<char>(data[pos]) : '\0'; }
  // Everything not yet read, without taking it.
  std::string_view peek_rest() const {
    if (!data) return {};
    return std::string_view(reinterpret_cast<const char *>(data) + pos, left());
  }
};
