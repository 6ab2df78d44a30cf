// The registry as a .reg text file, in the format the Windows registry
// editor exports:
//
//   Windows Registry Editor Version 5.00        (or REGEDIT4)
//   ; comment
//   [HKEY_LOCAL_MACHINE\SYSTEM\...\Parameters]
//   "Path"="/var/lib/vantrel/"                  string, escapes \\ and \"
//   "IPAddress"=hex(7):31,00,00,00,00,00        multi-string, may continue
//     over lines that end in '\'; UTF-16LE in 5.00 files, bytes in REGEDIT4
//   @="default value"
//   "Count"=dword:0000001e                      and hex:/hex(N): raw data
//
// The file is UTF-8 (a BOM is skipped) or, as the registry editor saves it,
// UTF-16LE after the BOM FF FE; UTF-16 is converted to UTF-8 first, so both
// read the same. The file is read and parsed whole at every open: it is
// small and keys are opened a few times at start-up. A file that does not
// parse counts as unreadable, with the reason on stderr.
#include "platform/registry.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "platform/paths.h"

namespace {

enum : int { REG_SZ = 1, REG_EXPAND_SZ = 2, REG_BINARY = 3, REG_DWORD = 4, REG_MULTI_SZ = 7 };

struct reg_value {
  std::string name;
  int type = REG_SZ;
  std::string data;                  // text of a string, raw bytes otherwise
  std::vector<std::string> strings;  // a multi-string's parts
};

}  // namespace

struct reg_key {
  std::string path;
  std::vector<reg_value> values;
};

namespace {

constexpr std::string_view HEADER_V5 = "Windows Registry Editor Version 5.00";
constexpr std::string_view HEADER_V4 = "REGEDIT4";
constexpr std::string_view UTF8_BOM = "\xEF\xBB\xBF";
constexpr std::string_view UTF16LE_BOM = "\xFF\xFE";
constexpr std::string_view UTF16BE_BOM = "\xFE\xFF";
constexpr std::string_view ROOT = "HKEY_LOCAL_MACHINE\\";

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view strip_backslashes(std::string_view s) {
  while (!s.empty() && s.back() == '\\') s.remove_suffix(1);
  return s;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Hex number of 1 to max_digits digits covering the whole of s.
bool parse_hex(std::string_view s, size_t max_digits, uint32_t *out) {
  if (s.empty() || s.size() > max_digits) return false;
  uint32_t v = 0;
  for (char c : s) {
    int d = hex_digit(c);
    if (d < 0) return false;
    v = (v << 4) | static_cast<uint32_t>(d);
  }
  *out = v;
  return true;
}

void append_utf8(std::string &out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

class parser {
 public:
  parser(std::string_view text, const std::string &file) : text_(text), file_(file) {}

  bool run(std::vector<reg_key> &keys) {
    keys_ = &keys;
    if (text_.substr(0, UTF16LE_BOM.size()) == UTF16LE_BOM) {
      if (!from_utf16le(text_.substr(UTF16LE_BOM.size()))) return false;
    } else if (text_.substr(0, UTF16BE_BOM.size()) == UTF16BE_BOM) {
      return fail(1, "the file is UTF-16BE; save it as UTF-16LE (Unicode) or UTF-8");
    }
    if (text_.substr(0, UTF8_BOM.size()) == UTF8_BOM) text_.remove_prefix(UTF8_BOM.size());
    std::string_view line;
    if (!next_line(&line)) return fail(1, "empty file");
    if (line == HEADER_V5)
      unicode_ = true;
    else if (line == HEADER_V4)
      unicode_ = false;
    else
      return fail(line_no_, "first line is not \"Windows Registry Editor Version 5.00\" or \"REGEDIT4\"");
    while (next_line(&line)) {
      int at = line_no_;
      if (line.empty() || line.front() == ';') continue;
      bool ok = line.front() == '[' ? key_line(line, at)
                : (line.front() == '"' || line.front() == '@') ? value_line(line, at)
                : fail(at, "not a key, a value or a comment");
      if (!ok) return false;
    }
    return true;
  }

 private:
  std::string_view text_;
  std::string decoded_;  // what text_ views when the file is UTF-16
  const std::string &file_;
  size_t pos_ = 0;
  int line_no_ = 0;
  bool unicode_ = true;
  std::vector<reg_key> *keys_ = nullptr;
  int current_ = -1;       // index into keys_, -1 before the first key
  bool skipping_ = false;  // inside a [-...] section: its values are passed over

  bool fail(int line, const char *what) {
    std::fprintf(stderr, "registry: %s:%d: %s\n", file_.c_str(), line, what);
    return false;
  }

  // Converts the UTF-16LE code units after the BOM to UTF-8 and parses that
  // instead. A broken sequence fails on the line it is on, so the message
  // points where the file needs fixing.
  bool from_utf16le(std::string_view bytes) {
    auto unit = [&](size_t i) {
      return static_cast<uint32_t>(static_cast<uint8_t>(bytes[i])) |
             (static_cast<uint32_t>(static_cast<uint8_t>(bytes[i + 1])) << 8);
    };
    int line = 1;
    decoded_.reserve(bytes.size());
    size_t i = 0;
    for (; i + 1 < bytes.size(); i += 2) {
      uint32_t u = unit(i);
      if (u >= 0xD800 && u <= 0xDBFF && i + 3 < bytes.size() && unit(i + 2) >= 0xDC00 &&
          unit(i + 2) <= 0xDFFF) {
        u = 0x10000 + ((u - 0xD800) << 10) + (unit(i + 2) - 0xDC00);
        i += 2;
      } else if (u >= 0xD800 && u <= 0xDFFF) {
        return fail(line, "broken UTF-16 text (a surrogate without its pair)");
      }
      if (u == '\n') line++;
      append_utf8(decoded_, u);
    }
    if (i < bytes.size()) return fail(line, "the file is UTF-16 but has an odd number of bytes");
    text_ = decoded_;
    return true;
  }

  // The next physical line, trimmed; false at the end of the text.
  bool next_line(std::string_view *line) {
    if (pos_ >= text_.size()) return false;
    size_t end = text_.find('\n', pos_);
    if (end == std::string_view::npos) end = text_.size();
    *line = trim(text_.substr(pos_, end - pos_));
    pos_ = end + 1;
    line_no_++;
    return true;
  }

  // What may follow a complete item on its line: nothing or a comment.
  static bool only_comment(std::string_view rest) {
    rest = trim(rest);
    return rest.empty() || rest.front() == ';';
  }

  bool key_line(std::string_view line, int at) {
    size_t close = line.rfind(']');
    if (close == std::string_view::npos || !only_comment(line.substr(close + 1)))
      return fail(at, "key line without its closing ']'");
    std::string_view path = line.substr(1, close - 1);
    if (!path.empty() && path.front() == '-') {
      // Deleting a key means nothing to a read-only file.
      skipping_ = true;
      current_ = -1;
      return true;
    }
    path = strip_backslashes(trim(path));
    if (path.empty()) return fail(at, "empty key name");
    skipping_ = false;
    for (size_t i = 0; i < keys_->size(); i++) {
      if (iequals((*keys_)[i].path, path)) {
        current_ = static_cast<int>(i);
        return true;
      }
    }
    keys_->push_back(reg_key{std::string(path), {}});
    current_ = static_cast<int>(keys_->size() - 1);
    return true;
  }

  // A quoted text starting at s[*i] == '"', with the escapes \\ and \".
  bool quoted(std::string_view s, size_t *i, std::string *out, int at) {
    size_t k = *i + 1;
    while (k < s.size()) {
      char c = s[k];
      if (c == '"') {
        *i = k + 1;
        return true;
      }
      if (c == '\\') {
        if (k + 1 >= s.size()) break;
        char e = s[k + 1];
        if (e != '\\' && e != '"') return fail(at, "unknown escape in a quoted text (write \\\\ for a backslash)");
        *out += e;
        k += 2;
        continue;
      }
      *out += c;
      k++;
    }
    return fail(at, "quoted text without its closing quote");
  }

  bool value_line(std::string_view line, int at) {
    reg_value v;
    size_t i = 0;
    if (line.front() == '@') {
      i = 1;
    } else if (!quoted(line, &i, &v.name, at)) {
      return false;
    }
    while (i < line.size() && blank(line[i])) i++;
    if (i >= line.size() || line[i] != '=') return fail(at, "value name without '='");
    i++;
    while (i < line.size() && blank(line[i])) i++;
    std::string_view data = line.substr(i);

    bool store = true;
    if (!data.empty() && data.front() == '"') {
      size_t k = 0;
      if (!quoted(data, &k, &v.data, at)) return false;
      if (!only_comment(data.substr(k))) return fail(at, "text after the closing quote");
      v.type = REG_SZ;
    } else if (!data.empty() && data.front() == '-' && only_comment(data.substr(1))) {
      store = false;  // a value deletion: nothing to keep
    } else if (data.substr(0, 6) == "dword:") {
      uint32_t n;
      if (!parse_hex(trim(strip_comment(data.substr(6))), 8, &n))
        return fail(at, "dword value is not 1 to 8 hex digits");
      v.type = REG_DWORD;
      for (int b = 0; b < 4; b++) v.data += static_cast<char>((n >> (8 * b)) & 0xFF);
    } else if (data.substr(0, 3) == "hex") {
      if (!hex_value(data, at, &v)) return false;
    } else {
      return fail(at, "unknown value type");
    }
    if (skipping_ || !store) return true;
    if (current_ < 0) return fail(at, "value before the first key line");
    auto &values = (*keys_)[static_cast<size_t>(current_)].values;
    for (auto &old : values) {
      if (iequals(old.name, v.name)) {
        old = std::move(v);  // a later line wins, as on import
        return true;
      }
    }
    values.push_back(std::move(v));
    return true;
  }

  static std::string_view strip_comment(std::string_view s) {
    size_t semi = s.find(';');
    return semi == std::string_view::npos ? s : s.substr(0, semi);
  }

  // hex:... or hex(N):..., possibly continued over lines ending in '\'.
  bool hex_value(std::string_view data, int at, reg_value *v) {
    uint32_t type = REG_BINARY;
    size_t colon = data.find(':');
    if (colon == std::string_view::npos) return fail(at, "hex value without ':'");
    std::string_view head = data.substr(0, colon);
    if (head != "hex") {
      if (head.size() < 6 || head.substr(0, 4) != "hex(" || head.back() != ')' ||
          !parse_hex(head.substr(4, head.size() - 5), 8, &type))
        return fail(at, "bad hex value type");
    }
    std::string joined;
    std::string_view part = data.substr(colon + 1);
    for (;;) {
      part = trim(strip_comment(part));
      if (!part.empty() && part.back() == '\\') {
        joined.append(part.substr(0, part.size() - 1));
        if (!next_line(&part)) return fail(at, "hex value continues past the end of the file");
        continue;
      }
      joined.append(part);
      break;
    }
    std::string bytes;
    std::string_view rest = joined;
    while (!rest.empty()) {
      size_t comma = rest.find(',');
      std::string_view item = trim(rest.substr(0, comma));
      uint32_t b;
      if (!parse_hex(item, 2, &b)) return fail(at, "bad byte in a hex value");
      bytes += static_cast<char>(b);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
      if (rest.empty()) return fail(at, "hex value ends with ','");
    }
    v->type = static_cast<int>(type);
    if (type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ)
      return decode_strings(bytes, at, v);
    v->data = std::move(bytes);
    return true;
  }

  // The strings of a string-typed hex value: NUL-separated code units,
  // UTF-16LE in 5.00 files, single bytes in REGEDIT4 files; an empty string
  // ends the list. Texts are kept in UTF-8.
  bool decode_strings(const std::string &bytes, int at, reg_value *v) {
    std::vector<uint32_t> units;
    if (unicode_) {
      if (bytes.size() % 2 != 0) return fail(at, "odd number of bytes in a UTF-16 value");
      for (size_t i = 0; i < bytes.size(); i += 2)
        units.push_back(static_cast<uint8_t>(bytes[i]) |
                        (static_cast<uint32_t>(static_cast<uint8_t>(bytes[i + 1])) << 8));
    } else {
      for (char c : bytes) units.push_back(static_cast<uint8_t>(c));
    }
    std::vector<std::string> strings;
    std::string cur;
    bool open = false;
    for (size_t i = 0; i < units.size(); i++) {
      uint32_t u = units[i];
      if (u == 0) {
        if (!open) break;
        strings.push_back(cur);
        cur.clear();
        open = false;
        continue;
      }
      open = true;
      if (!unicode_) {
        cur += static_cast<char>(u);
      } else if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
                 units[i + 1] <= 0xDFFF) {
        append_utf8(cur, 0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00));
        i++;
      } else if (u >= 0xD800 && u <= 0xDFFF) {
        return fail(at, "broken UTF-16 text in a hex value");
      } else {
        append_utf8(cur, u);
      }
    }
    if (open) strings.push_back(cur);
    if (v->type == REG_MULTI_SZ)
      v->strings = std::move(strings);
    else
      v->data = strings.empty() ? std::string() : strings.front();
    return true;
  }
};

bool read_file(const std::string &path, std::string *out) {
  FILE *f = std::fopen(path.c_str(), "rb");
  if (!f) {
    std::fprintf(stderr, "registry: %s: %s\n", path.c_str(), std::strerror(errno));
    return false;
  }
  char chunk[4096];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) out->append(chunk, n);
  bool ok = !std::ferror(f);
  if (!ok) std::fprintf(stderr, "registry: %s: %s\n", path.c_str(), std::strerror(errno));
  std::fclose(f);
  return ok;
}

}  // namespace

int reg_open_key(const char *path, reg_key **out) {
  if (!out) return 0;
  *out = nullptr;
  if (!path) return 0;
  std::string file = registry_path();
  std::string text;
  if (!read_file(file, &text)) return 0;
  std::vector<reg_key> keys;
  if (!parser(text, file).run(keys)) return 0;
  std::string wanted = std::string(ROOT) + std::string(strip_backslashes(path));
  for (auto &k : keys) {
    if (iequals(k.path, wanted)) {
      *out = new reg_key(std::move(k));
      return 1;
    }
  }
  return 0;
}

int reg_query_value(reg_key *key, const char *name, char *buf, size_t size, size_t *length) {
  if (!key || !buf) return 0;
  std::string_view wanted = name ? name : "";
  const reg_value *v = nullptr;
  for (const auto &candidate : key->values)
    if (iequals(candidate.name, wanted)) v = &candidate;
  if (size > 0) buf[0] = 0;
  if (!v) return 0;

  std::string stored;  // the bytes the caller gets
  if (v->type == REG_MULTI_SZ) {
    // Every string with its NUL, and the NUL that ends the list.
    for (const auto &s : v->strings) {
      stored += s;
      stored += '\0';
    }
    stored += '\0';
  } else if (v->type == REG_SZ || v->type == REG_EXPAND_SZ) {
    stored = v->data;
    stored += '\0';
  } else {
    // Every reader takes a text; raw bytes without a terminator would be
    // read past the caller's buffer.
    return 0;
  }
  if (stored.size() > size) return 0;
  std::memcpy(buf, stored.data(), stored.size());
  if (length) *length = stored.size();
  return 1;
}

void reg_close_key(reg_key *key) { delete key; }
