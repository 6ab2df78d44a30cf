// Host names of new rows: the character rules and the reverse lookup.
#include "tracking/host_names.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "support/temp_install.h"

namespace {

TEST(HostName, CharacterRules) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"ws\"1\".example", "ws`1`.example"},
      {"a|b|c", "a!b!c"},
      {"plain.example.org", "plain.example.org"},
      {"one\"|two three\"|four", "one`!two three\"|four"},  // after the space: unchanged
      {"left\r\"right", "left\r\"right"},
      {"left\n|right", "left\n|right"},
      {"", ""},
  };
  for (const auto &c : cases) {
    std::vector<char> buf(c.in.begin(), c.in.end());
    buf.push_back(0);
    clean_host_name(buf.data(), buf.size());
    EXPECT_EQ(std::string(buf.data(), c.in.size()), c.out) << c.in;
  }

  // Only the first 100 characters are rewritten.
  std::string longname = std::string(99, 'h') + "\"\"|";
  std::vector<char> buf(longname.begin(), longname.end());
  buf.push_back(0);
  clean_host_name(buf.data(), buf.size());
  EXPECT_EQ(std::string(buf.data()), std::string(99, 'h') + "`\"|");

  // Nor past the capacity given.
  char small[6] = {'a', '|', 'b', '|', 'c', '|'};
  clean_host_name(small, 3);
  EXPECT_EQ(std::string(small, 6), "a!b|c|");
}

// The first name /etc/hosts gives 127.0.0.1; empty when it gives none.
std::string hosts_name_of_loopback() {
  std::istringstream in(read_whole_file("/etc/hosts"));
  std::string line;
  while (std::getline(in, line)) {
    line = line.substr(0, line.find('#'));
    std::istringstream fields(line);
    std::string address, name;
    if (fields >> address >> name && address == "127.0.0.1") return name;
  }
  return "";
}

// Loopback still answers inside the test's own network namespace, from
// /etc/hosts, so the found-name path runs without any traffic.
TEST(HostName, FoundNameIsCopiedAndCutToTheCapacity) {
  isolate_network();
  const std::string expected = hosts_name_of_loopback();
  if (expected != "localhost") GTEST_SKIP() << "/etc/hosts does not name 127.0.0.1 localhost";
  const uint8_t octets[4] = {127, 0, 0, 1};
  const ip_address loopback = ip_from_v4(octets);

  char dest[68];
  std::memset(dest, 'x', sizeof dest);
  EXPECT_EQ(reverse_lookup(loopback, dest, sizeof dest), 1);
  EXPECT_STREQ(dest, "localhost");

  struct Case {
    size_t capacity;
    const char *name;
  };
  for (const Case &c : {Case{5, "loca"}, Case{2, "l"}, Case{10, "localhost"}}) {
    char small[16];
    std::memset(small, 'x', sizeof small);
    EXPECT_EQ(reverse_lookup(loopback, small, c.capacity), 1) << c.capacity;
    EXPECT_STREQ(small, c.name) << c.capacity;
    for (size_t i = c.capacity; i < sizeof small; ++i)
      ASSERT_EQ(small[i], 'x') << "written past a capacity of " << c.capacity;
  }
}

TEST(HostName, UnknownAddressHasNoName) {
  isolate_network();
  const uint8_t octets[4] = {203, 0, 113, 77};
  char dest[68] = "before";
  EXPECT_EQ(reverse_lookup(ip_from_v4(octets), dest, sizeof dest), 0);
  ip_address six;
  ASSERT_EQ(parse_ip_address("2001:db8:ff::77", &six), 1);
  EXPECT_EQ(reverse_lookup(six, dest, sizeof dest), 0);
}

}  // namespace
