// The registry file: parsing, case rules, buffer limits and errors.
#include "platform/registry.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/temp_install.h"

namespace {

const char *const KEY = "SYSTEM\\CurrentControlSet\\Services\\KAPTR\\Parameters";
const char *const TCPIP = "SYSTEM\\CurrentControlSet\\Services\\eth0\\Parameters\\Tcpip";

std::string v5(const std::string &body) { return "Windows Registry Editor Version 5.00\r\n\r\n" + body; }
std::string v4(const std::string &body) { return "REGEDIT4\n\n" + body; }

// Hex bytes of a multi-string: UTF-16LE for 5.00 files, bytes for REGEDIT4.
std::string multi_hex(const std::vector<std::string> &strings, bool utf16) {
  std::string out;
  auto byte = [&](unsigned b) {
    char t[4];
    std::snprintf(t, sizeof t, "%02x", b);
    if (!out.empty()) out += ',';
    out += t;
  };
  auto unit = [&](unsigned c) {
    byte(c);
    if (utf16) byte(0);
  };
  for (const auto &s : strings) {
    for (unsigned char c : s) unit(c);
    unit(0);
  }
  unit(0);
  return out;
}

// The text as the registry editor saves it: UTF-16LE, after the BOM FF FE
// when bom is set. Encoded here from UTF-8 so that the test does not share
// the reader's decoding.
std::string utf16le(const std::string &utf8, bool bom = true) {
  std::string out = bom ? std::string("\xFF\xFE", 2) : std::string();
  auto unit = [&](uint32_t u) {
    out += static_cast<char>(u & 0xFF);
    out += static_cast<char>(u >> 8);
  };
  for (size_t i = 0; i < utf8.size();) {
    const auto lead = static_cast<unsigned char>(utf8[i]);
    const int n = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    uint32_t cp = n == 1 ? lead : lead & (0x3Fu >> (n - 1));
    for (int k = 1; k < n; k++) cp = (cp << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3Fu);
    i += static_cast<size_t>(n);
    if (cp >= 0x10000) {
      unit(0xD800 | ((cp - 0x10000) >> 10));
      unit(0xDC00 | ((cp - 0x10000) & 0x3FF));
    } else {
      unit(cp);
    }
  }
  return out;
}

struct Registry : ::testing::Test {
  temp_install inst{false};
  reg_key *key = nullptr;
  void SetUp() override { inst.apply_env(); }
  void TearDown() override { close(); }
  void close() {
    if (key) reg_close_key(key);
    key = nullptr;
  }
  bool open(const std::string &text, const char *path) {
    close();
    inst.write_registry(text);
    return reg_open_key(path, &key) == 1;
  }
  // The value as the caller's buffer of size bytes gets it; "<fail>" when
  // the read fails.
  std::string read(const char *name, size_t size) {
    std::string buf(size, '\x7f');
    size_t length = 0;
    if (!reg_query_value(key, name, buf.data(), size, &length)) return "<fail>";
    return buf.substr(0, length);
  }
};

TEST_F(Registry, KeyPathsAndValueNamesMatchInAnyCase) {
  const std::string text = v5(
      "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\KAPTR\\Parameters]\r\n"
      "\"Path\"=\"/var/lib/vantrel/\"\r\n");
  for (const char *path : {KEY, "system\\currentcontrolset\\services\\kaptr\\parameters",
                           "SYSTEM\\CURRENTCONTROLSET\\SERVICES\\KAPTR\\PARAMETERS\\"}) {
    ASSERT_TRUE(open(text, path)) << path;
    for (const char *name : {"Path", "path", "PATH", "pAtH"})
      EXPECT_EQ(read(name, 80), std::string("/var/lib/vantrel/\0", 18)) << name;
    EXPECT_EQ(read("Paths", 80), "<fail>");
  }
  EXPECT_FALSE(open(text, "SYSTEM\\CurrentControlSet\\Services\\KAPTR"));
  EXPECT_EQ(key, nullptr);
  EXPECT_FALSE(open(text, "SYSTEM\\CurrentControlSet\\Services\\eth0\\Parameters\\Tcpip"));
}

TEST_F(Registry, StringMustFitWithItsTerminator) {
  const std::string s29(29, '1'), s30(30, '1');
  ASSERT_TRUE(open(v5("[HKEY_LOCAL_MACHINE\\" + std::string(TCPIP) + "]\r\n"
                      "\"A\"=\"" + s29 + "\"\r\n\"B\"=\"" + s30 + "\"\r\n"),
                   TCPIP));
  EXPECT_EQ(read("A", 30), s29 + '\0');
  EXPECT_EQ(read("B", 30), "<fail>");
  EXPECT_EQ(read("B", 31), s30 + '\0');
  // A failed read leaves an empty text, not the caller's old contents.
  char buf[30] = "old";
  EXPECT_EQ(reg_query_value(key, "B", buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "");
}

TEST_F(Registry, MultiStringsCountEveryTerminator) {
  for (bool utf16 : {true, false}) {
    auto wrap = [&](const std::string &values) {
      std::string body = "[HKEY_LOCAL_MACHINE\\" + std::string(TCPIP) + "]\r\n" + values;
      return utf16 ? v5(body) : v4(body);
    };
    // Three addresses: 13 + 12 + 12 bytes with their NULs, and the last NUL.
    const std::vector<std::string> three = {"198.51.100.1", "203.0.113.9", "203.0.113.7"};
    ASSERT_TRUE(open(wrap("\"IPAddress\"=hex(7):" + multi_hex(three, utf16) + "\r\n"), TCPIP));
    EXPECT_EQ(read("IPAddress", 30), "<fail>") << utf16;
    EXPECT_EQ(read("IPAddress", 38),
              std::string("198.51.100.1\0" "203.0.113.9\0" "203.0.113.7\0\0", 38));

    // One string of 28 characters needs exactly 30 bytes; 29 needs 31.
    const std::string s28(28, '2'), s29(29, '2');
    ASSERT_TRUE(open(wrap("\"A\"=hex(7):" + multi_hex({s28}, utf16) + "\r\n\"B\"=hex(7):" +
                          multi_hex({s29}, utf16) + "\r\n"),
                     TCPIP));
    EXPECT_EQ(read("A", 30), s28 + std::string("\0\0", 2)) << utf16;
    EXPECT_EQ(read("B", 30), "<fail>") << utf16;
  }
}

TEST_F(Registry, HexValuesContinueOverLines) {
  // As the registry editor writes long values: 25 bytes a line, a '\' at
  // the end, the next line indented.
  const std::string text = v5(
      "[HKEY_LOCAL_MACHINE\\" + std::string(TCPIP) + "]\r\n"
      "\"IPAddress\"=hex(7):31,00,39,00,38,00,2e,00,35,00,31,00,2e,00,31,00,30,00,30,\\\r\n"
      "  00,2e,00,31,00,00,00,32,00,30,00,33,00,2e,00,30,00,2e,00,31,00,31,00,33,00,\\\r\n"
      "  2e,00,32,00,00,00,00,00\r\n"
      "\"After\"=\"x\"\r\n");
  ASSERT_TRUE(open(text, TCPIP));
  EXPECT_EQ(read("IPAddress", 60), std::string("198.51.100.1\0" "203.0.113.2\0\0", 26));
  EXPECT_EQ(read("After", 10), std::string("x\0", 2));
}

TEST_F(Registry, Utf16TextBecomesUtf8) {
  // "é" (e9 00), then "𝄞" as a surrogate pair (34 d8 1e dd).
  ASSERT_TRUE(open(v5("[HKEY_LOCAL_MACHINE\\A]\r\n"
                      "\"M\"=hex(7):e9,00,00,00,34,d8,1e,dd,00,00,00,00\r\n"
                      "\"E\"=hex(2):25,00,50,00,00,00\r\n"),
                   "A"));
  EXPECT_EQ(read("M", 20), std::string("\xc3\xa9\0\xf0\x9d\x84\x9e\0\0", 9));
  EXPECT_EQ(read("E", 20), std::string("%P\0", 3));
}

TEST_F(Registry, Utf16FileReadsLikeUtf8) {
  // An export as the registry editor writes it: CRLF, non-ASCII text in a
  // comment, a value name and values (2-, 3- and 4-byte UTF-8), a
  // multi-string continued over lines, the blank line at the end.
  const std::string exported = v5(
      "; export\xc3\xa9 \xe2\x80\x94 poste B\r\n"
      "[HKEY_LOCAL_MACHINE\\" + std::string(KEY) + "]\r\n"
      "\"Path\"=\"/srv/donn\xc3\xa9" "es/vantrel/\"\r\n"
      "\"Bind\"=\"\\\\Device\\\\eth0\"\r\n"
      "\"Libell\xc3\xa9\"=\"\xe2\x82\xac \xf0\x9d\x84\x9e\"\r\n"
      "\r\n"
      "[HKEY_LOCAL_MACHINE\\" + std::string(TCPIP) + "]\r\n"
      "\"IPAddress\"=hex(7):31,00,39,00,38,00,2e,00,35,00,31,00,2e,00,31,00,30,00,30,\\\r\n"
      "  00,2e,00,31,00,00,00,63,00,61,00,66,00,e9,00,00,00,00,00\r\n"
      "\r\n");
  struct Read {
    const char *name;
    size_t size;
    std::string want;
  };
  struct Case {
    std::string text;
    const char *key;
    std::vector<Read> reads;
  };
  const Case cases[] = {
      // The buffer limit counts UTF-8 bytes: 22 of them and the NUL.
      {exported, KEY,
       {{"Path", 23, std::string("/srv/donn\xc3\xa9" "es/vantrel/\0", 23)},
        {"Path", 22, "<fail>"},
        {"Bind", 20, std::string("\\Device\\eth0\0", 13)},
        {"libell\xc3\xa9", 20, std::string("\xe2\x82\xac \xf0\x9d\x84\x9e\0", 9)}}},
      {exported, TCPIP, {{"IPAddress", 40, std::string("198.51.100.1\0caf\xc3\xa9\0\0", 20)}}},
      // LF only and no final line end: the last character, a surrogate
      // pair in UTF-16, must not be lost.
      {"Windows Registry Editor Version 5.00\n[HKEY_LOCAL_MACHINE\\A]\n\"V\"=\"cl\xc3\xa9 "
       "\xf0\x9d\x84\x9e\"",
       "A", {{"V", 20, std::string("cl\xc3\xa9 \xf0\x9d\x84\x9e\0", 10)}}},
  };
  for (const auto &c : cases) {
    for (bool utf16 : {false, true}) {
      SCOPED_TRACE(std::string(utf16 ? "UTF-16LE " : "UTF-8 ") + c.key);
      ASSERT_TRUE(open(utf16 ? utf16le(c.text) : c.text, c.key));
      for (const auto &r : c.reads) EXPECT_EQ(read(r.name, r.size), r.want) << r.name << " in " << r.size;
    }
  }
}

TEST_F(Registry, EscapesCommentsDefaultsAndOtherLines) {
  const std::string text =
      "\xEF\xBB\xBFWindows Registry Editor Version 5.00\n"
      "; exported by hand\n"
      "\n"
      "[-HKEY_LOCAL_MACHINE\\SYSTEM\\Old]\n"
      "\"Ignored\"=\"gone\"\n"
      "[HKEY_LOCAL_MACHINE\\" + std::string(KEY) + "]   ; the driver's own key\n"
      "@=\"default text\"\n"
      "\"Bind\"=\"\\\\Device\\\\eth0\"\n"
      "\"Quote\"=\"say \\\"hi\\\"; then go\"     ; a comment after a value\n"
      "\"Count\"=dword:0000001e\n"
      "\"Raw\"=hex:01,ff\n"
      "\"Gone\"=-\n"
      "\"Path\" = \"/first/\"\n"
      "\n"
      "[HKEY_LOCAL_MACHINE\\" + std::string(KEY) + "]\n"
      "\"Path\"=\"/second/\"\n";
  ASSERT_TRUE(open(text, KEY));
  EXPECT_EQ(read("Bind", 30), std::string("\\Device\\eth0\0", 13));
  EXPECT_EQ(read("Quote", 40), std::string("say \"hi\"; then go\0", 18));
  EXPECT_EQ(read("", 40), std::string("default text\0", 13));
  EXPECT_EQ(read(nullptr, 40), std::string("default text\0", 13));
  // Numbers and raw bytes parse but are no texts, and every reader takes a
  // text: reading them fails rather than hand over unterminated bytes.
  EXPECT_EQ(read("Count", 40), "<fail>");
  EXPECT_EQ(read("Raw", 40), "<fail>");
  EXPECT_EQ(read("Gone", 40), "<fail>");
  // A later line for the same value wins, across repeated key sections.
  EXPECT_EQ(read("Path", 40), std::string("/second/\0", 9));
  EXPECT_FALSE(open(text, "SYSTEM\\Old"));
}

TEST_F(Registry, FileThatDoesNotParseFailsEveryOpen) {
  struct Case {
    std::string text;
    int line;
  };
  const std::string key_line = "[HKEY_LOCAL_MACHINE\\" + std::string(KEY) + "]\r\n";
  const Case cases[] = {
      {v5(key_line + "\"Path\"=\"/x/\"\r\nthis is not a line\r\n"), 5},
      {v5(key_line + "\"Bind\"=\"\\Device\\eth0\"\r\n"), 4},          // unescaped backslash
      {v5(key_line + "\"Path\"=\"/x/\r\n"), 4},                       // no closing quote
      {v5(key_line + "\"Path\"\"/x/\"\r\n"), 4},                      // no '='
      {v5(key_line + "\"N\"=dword:123456789\r\n"), 4},                // nine digits
      {v5(key_line + "\"N\"=hex(7):31,00,3\r\n"), 4},                 // odd byte count
      {v5(key_line + "\"N\"=hex(7):31,zz\r\n"), 4},
      {v5(key_line + "\"N\"=hex(7):31,00,\\\r\n"), 4},                // continues past the end
      {v5(key_line + "\"N\"=text\r\n"), 4},
      {v5(key_line + "\"N\"=\"a\" trailing\r\n"), 4},
      {v5("[HKEY_LOCAL_MACHINE\\" + std::string(KEY) + "\r\n"), 3},
      {v5("\"Path\"=\"/x/\"\r\n"), 3},                                // value before any key
      {v5(key_line + "\"N\"=hex(7):00,d8,00,00,00,00\r\n"), 4},       // lone surrogate
      {"Windows Registry Editor Version 4.00\r\n" + key_line, 1},
      {"", 1},
      // Broken UTF-16, reported on the line it is on.
      {utf16le(v5(key_line + "\"Path\"=\"/x/\"\r\n")) + "\n", 5},         // odd byte count
      {utf16le(v5(key_line + "\"Path\"=\"/x")) + std::string("\x00\xD8", 2) +
           utf16le("/\"\r\n", false), 4},                                 // high surrogate alone
      {utf16le(v5(key_line + "\"Path\"=\"/x")) + std::string("\x00\xDC\x00\xD8", 4) +
           utf16le("/\"\r\n", false), 4},                                 // pair in the wrong order
      {utf16le(v5(key_line + "\"Path\"=\"/x/\"\r\n")) + std::string("\x3D\xD8", 2), 5},  // cut pair
      {std::string("\xFE\xFF", 2) + std::string("\0W\0i", 4), 1},           // UTF-16BE
  };
  for (const auto &c : cases) {
    inst.write_registry(c.text);
    testing::internal::CaptureStderr();
    reg_key *k = nullptr;
    EXPECT_EQ(reg_open_key(KEY, &k), 0) << c.text;
    EXPECT_EQ(k, nullptr);
    std::string err = testing::internal::GetCapturedStderr();
    const std::string prefix = "registry: " + inst.registry + ":" + std::to_string(c.line) + ": ";
    EXPECT_EQ(err.rfind(prefix, 0), 0u) << err << " for " << c.text;
    EXPECT_EQ(err.back(), '\n');
  }
}

TEST_F(Registry, MissingFileIsReported) {
  setenv("VANTREL_REGISTRY", (inst.root + "/none.reg").c_str(), 1);
  testing::internal::CaptureStderr();
  EXPECT_EQ(reg_open_key(KEY, &key), 0);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("registry: " + inst.root + "/none.reg: "), std::string::npos) << err;
}

TEST_F(Registry, TheFileIsReadAtEveryOpen) {
  ASSERT_TRUE(open(v5("[HKEY_LOCAL_MACHINE\\A]\r\n\"V\"=\"one\"\r\n"), "A"));
  reg_key *first = key;
  key = nullptr;
  ASSERT_TRUE(open(v5("[HKEY_LOCAL_MACHINE\\A]\r\n\"V\"=\"two\"\r\n"), "A"));
  // The key opened earlier keeps what it read.
  char buf[8];
  ASSERT_EQ(reg_query_value(first, "V", buf, sizeof buf), 1);
  EXPECT_STREQ(buf, "one");
  reg_close_key(first);
  EXPECT_EQ(read("V", 8), std::string("two\0", 4));
}

}  // namespace
