// Host names as accesses carry them: where each protocol puts the name,
// the one way a name is written, and the blocked names they are matched
// against.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "apps/host_names.h"
#include "engine/host_blocks.h"

namespace {

struct name_case {
  const char *raw;
  bool with_port;
  host_check result;
  const char *name;  // when HOST_OK
};

TEST(HostNormalise, TableOfNames) {
  const std::string label63(63, 'a'), label64(64, 'a');
  const std::string long_ok = label63 + "." + label63 + "." + label63 + ".org";  // 196
  const std::string too_long =
      label63 + "." + label63 + "." + label63 + "." + std::string(20, 'b');  // 212
  const std::string over_253 = label63 + "." + label63 + "." + label63 + "." + label63 + ".x";
  const std::string label64_org = label64 + ".org";
  const name_case cases[] = {
      {"www.example.org", false, HOST_OK, "www.example.org"},
      {"WWW.Example.ORG", false, HOST_OK, "www.example.org"},
      {"www.example.org.", false, HOST_OK, "www.example.org"},
      {"www.example.org:8080", true, HOST_OK, "www.example.org"},
      {"www.example.org:", true, HOST_OK, "www.example.org"},
      {"Shop.Example.Test.:80", true, HOST_OK, "shop.example.test"},
      {"localhost", false, HOST_OK, "localhost"},
      {"_sip._tcp.example.org", false, HOST_OK, "_sip._tcp.example.org"},
      {"host_1.corp", false, HOST_OK, "host_1.corp"},
      {"3com.example", false, HOST_OK, "3com.example"},
      {long_ok.c_str(), false, HOST_OK, long_ok.c_str()},
      {"", true, HOST_NONE, ""},
      {"203.0.113.5", false, HOST_LITERAL, ""},
      {"203.0.113.5:80", true, HOST_LITERAL, ""},
      {"[2001:db8::1]:443", true, HOST_LITERAL, ""},
      {"[2001:db8::1]", false, HOST_LITERAL, ""},
      {"2001:db8::1", true, HOST_LITERAL, ""},
      {"2001:db8::1", false, HOST_LITERAL, ""},
      {too_long.c_str(), false, HOST_TOO_LONG, ""},
      {over_253.c_str(), false, HOST_BAD, ""},
      {label64_org.c_str(), false, HOST_BAD, ""},
      {"www..example.org", false, HOST_BAD, ""},
      {".example.org", false, HOST_BAD, ""},
      {"www.example.org..", false, HOST_BAD, ""},
      {"-www.example.org", false, HOST_BAD, ""},
      {"www-.example.org", false, HOST_BAD, ""},
      {"www.exa mple.org", false, HOST_BAD, ""},
      {"www.example.org:80", false, HOST_BAD, ""},
      {"www.example.org:http", true, HOST_BAD, ""},
      {"user@www.example.org", true, HOST_BAD, ""},
      {"caf\xc3\xa9.example", false, HOST_BAD, ""},
      {"example.123", false, HOST_BAD, ""},
      {"1.2.3", false, HOST_BAD, ""},
      {".", false, HOST_BAD, ""},
  };
  for (const name_case &c : cases) {
    SCOPED_TRACE(c.raw);
    char out[HOST_TEXT_SIZE];
    size_t len = 99;
    EXPECT_EQ(host_normalise(c.raw, c.with_port, out, &len), c.result);
    if (c.result == HOST_OK) {
      EXPECT_STREQ(out, c.name);
      EXPECT_EQ(len, std::strlen(c.name));
    } else if (c.result != HOST_TOO_LONG) {
      EXPECT_EQ(len, 0u);
    }
  }
}

TEST(HttpRequestHost, TargetOrHostField) {
  struct request_case {
    const char *method, *target, *host_field, *host;
  } cases[] = {
      {"GET", "/index.html", "www.example.org", "www.example.org"},
      {"GET", "/index.html", "", ""},
      {"GET", "http://shop.example.org/cart", "www.example.org", "shop.example.org"},
      {"GET", "http://user:pw@shop.example.org:8080/", "", "shop.example.org:8080"},
      {"GET", "http://shop.example.org?q=1", "", "shop.example.org"},
      {"GET", "http://shop.example.org", "", "shop.example.org"},
      {"GET", "/redirect?to=http://other.example/", "www.example.org", "www.example.org"},
      {"CONNECT", "secure.example.org:443", "", "secure.example.org:443"},
      {"OPTIONS", "*", "www.example.org", "www.example.org"},
  };
  for (const request_case &c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(http_request_host(c.method, c.target, c.host_field), c.host);
  }
}

TEST(Socks4aHost, OnlyTheSocks4aFormNamesOne) {
  using namespace std::string_literals;
  EXPECT_EQ(socks4a_host("\x04\x01\x00\x50\x00\x00\x00\x01user\0www.example.org\0"s),
            "www.example.org");
  EXPECT_EQ(socks4a_host("\x04\x01\x00\x50\x00\x00\x00\x01\0h.example\0"s), "h.example");
  EXPECT_EQ(socks4a_host("\x04\x01\x00\x50\xcb\x00\x71\x05user\0"s), "");  // SOCKS4
  EXPECT_EQ(socks4a_host("\x04\x01\x00\x50\x00\x00\x00\x01user\0www.exa"s), "");  // cut
  EXPECT_EQ(socks4a_host("\x04\x01\x00\x50"s), "");
}

TEST(HostPattern, NormalisedOrRefused) {
  struct pattern_case {
    const char *raw, *pattern;  // null: refused
  } cases[] = {
      {"Shop.Example.Test", "shop.example.test"},
      {"*.Example.Test.", "*.example.test"},
      {"*.test", "*.test"},
      {"*", nullptr},
      {"*.", nullptr},
      {"**.example.test", nullptr},
      {"www.*.example.test", nullptr},
      {"*example.test", nullptr},
      {"203.0.113.5", nullptr},
      {"", nullptr},
  };
  for (const pattern_case &c : cases) {
    SCOPED_TRACE(c.raw);
    char out[HOST_TEXT_SIZE];
    size_t len = 0;
    EXPECT_EQ(host_pattern_normalise(c.raw, out, &len), c.pattern != nullptr);
    if (c.pattern) {
      EXPECT_STREQ(out, c.pattern);
    }
  }
}

class HostBlocks : public testing::Test {
 protected:
  void SetUp() override { host_blocks_start(4); }
  void TearDown() override { host_blocks_stop(); }
  static int apply(uint16_t code, const char *pattern, uint16_t value = 2) {
    device_host_block r{};
    r.code = code;
    r.value = value;
    std::strncpy(r.pattern, pattern, sizeof r.pattern - 1);
    return host_blocks_record(&r);
  }
};

TEST_F(HostBlocks, ExactNamesAndEveryNameUnderAPattern) {
  ASSERT_EQ(apply(DEV_HOST_BLOCK, "Shop.Example.Test"), 1);
  ASSERT_EQ(apply(DEV_HOST_BLOCK, "*.games.test"), 1);
  struct match_case {
    const char *name;
    bool blocked;
  } cases[] = {
      {"shop.example.test", true},
      {"www.example.test", false},
      {"example.test", false},
      {"a.shop.example.test", false},  // an exact name blocks no subdomain
      {"play.games.test", true},
      {"a.b.games.test", true},
      {"games.test", false},           // "*." leaves the name itself open
      {"xgames.test", false},
      {"games.test.example", false},
  };
  for (const match_case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(host_blocks_match(c.name), c.blocked);
  }
}

TEST_F(HostBlocks, OpenedByOpenOrLevelZeroAndBounded) {
  ASSERT_EQ(apply(DEV_HOST_BLOCK, "a.test"), 1);
  ASSERT_EQ(apply(DEV_HOST_BLOCK, "*.b.test"), 1);
  EXPECT_EQ(apply(DEV_HOST_BLOCK, "a.test"), 1);  // again: no second entry
  EXPECT_EQ(host_blocks_size(), 2u);
  ASSERT_EQ(apply(DEV_HOST_BLOCK, "c.test"), 1);
  ASSERT_EQ(apply(DEV_HOST_BLOCK, "d.test"), 1);
  EXPECT_EQ(apply(DEV_HOST_BLOCK, "e.test"), -1);  // four patterns at most
  EXPECT_FALSE(host_blocks_match("e.test"));
  EXPECT_EQ(apply(DEV_HOST_OPEN, "A.TEST", 0), 1);
  EXPECT_FALSE(host_blocks_match("a.test"));
  EXPECT_EQ(apply(DEV_HOST_BLOCK, "*.b.test", 0), 1);  // level 0 opens
  EXPECT_FALSE(host_blocks_match("x.b.test"));
  EXPECT_EQ(apply(DEV_HOST_BLOCK, "e.test"), 1);  // room again
  EXPECT_TRUE(host_blocks_match("e.test"));
  EXPECT_EQ(apply(DEV_HOST_BLOCK, "not a name"), 0);
  EXPECT_EQ(apply(DEV_SITE_BLOCK, "f.test"), 0);
}

}  // namespace
