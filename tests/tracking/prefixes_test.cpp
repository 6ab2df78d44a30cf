// IPv6 prefixes: the IPv6Prefixes text, netmasks, matching, and which IPv6
// workstations are local.
#include "tracking/prefixes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tracking/masks.h"

namespace {

ip_address a6(const char *text) {
  ip_address a{};
  EXPECT_EQ(parse_ip_address(text, &a), 1) << text;
  return a;
}

std::string text_of(const ip_prefix &p) {
  char address[IP_ADDRESS_TEXT_SIZE];
  format_ip_address(address, p.address);
  return std::string(address) + "/" + std::to_string(p.length);
}

TEST(IPv6Prefixes, ListTextsGoodAndBad) {
  struct list_case {
    const char *text;
    std::vector<std::string> good;
    std::vector<std::string> bad;
  };
  const list_case cases[] = {
      {"fd00:60::/64, 2001:db8:1::/48", {"fd00:60::/64", "2001:db8:1::/48"}, {}},
      {"  2001:DB8:0001::/48\t", {"2001:db8:1::/48"}, {}},
      // Bits past the length are cleared.
      {"2001:db8:1:2::99/48", {"2001:db8:1::/48"}, {}},
      {"::/0,2001:db8::1/128", {"::/0", "2001:db8::1/128"}, {}},
      {"2001:db8:1::/47", {"2001:db8::/47"}, {}},
      {"", {}, {}},
      {" , ,", {}, {}},
      {"2001:db8::", {}, {"2001:db8::"}},                    // no length
      {"2001:db8::/", {}, {"2001:db8::/"}},
      {"2001:db8::/129", {}, {"2001:db8::/129"}},
      {"2001:db8::/4x", {}, {"2001:db8::/4x"}},
      {"2001:db8::/-1", {}, {"2001:db8::/-1"}},
      {"2001:db8::/0048", {}, {"2001:db8::/0048"}},
      {"10.0.0.0/8", {}, {"10.0.0.0/8"}},                    // IPv4 is the masks'
      {"::ffff:10.0.0.0/104", {}, {"::ffff:10.0.0.0/104"}},
      {"2001:db8::1%eth0/64", {}, {"2001:db8::1%eth0/64"}},
      {"2001:db8:::/48", {}, {"2001:db8:::/48"}},
      {"fd00::/8, nonsense, 2001:db8:1::/48", {"fd00::/8", "2001:db8:1::/48"}, {"nonsense"}},
  };
  for (const list_case &c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<ip_prefix> prefixes;
    std::vector<std::string> bad;
    parse_ip_prefix_list(c.text, &prefixes, &bad);
    std::vector<std::string> good;
    for (const ip_prefix &p : prefixes) good.push_back(text_of(p));
    EXPECT_EQ(good, c.good);
    EXPECT_EQ(bad, c.bad);
  }
}

TEST(IPv6Prefixes, ContainsAtEveryBoundary) {
  struct contain_case {
    const char *prefix;
    const char *address;
    bool inside;
  };
  const contain_case cases[] = {
      {"2001:db8:1::/48", "2001:db8:1::7", true},
      {"2001:db8:1::/48", "2001:db8:1:ffff:ffff:ffff:ffff:ffff", true},
      {"2001:db8:1::/48", "2001:db8:2::", false},
      {"2001:db8::/47", "2001:db8:1::1", true},
      {"2001:db8::/47", "2001:db8:2::1", false},
      {"fd00::/7", "fc12::1", true},
      {"fd00::/7", "fe00::1", false},
      {"::/0", "2001:db8::1", true},
      {"2001:db8::5/128", "2001:db8::5", true},
      {"2001:db8::5/128", "2001:db8::4", false},
  };
  for (const contain_case &c : cases) {
    SCOPED_TRACE(std::string(c.prefix) + " " + c.address);
    ip_prefix p;
    ASSERT_EQ(parse_ip_prefix(c.prefix, std::string(c.prefix).size(), &p), 1);
    EXPECT_EQ(prefix_contains(p, a6(c.address)), c.inside ? 1 : 0);
  }
}

TEST(IPv6Prefixes, FromAnAddressAndItsNetmask) {
  const ip_prefix p = prefix_of_netmask(a6("2001:db8:1:2:aaaa::1"), a6("ffff:ffff:ffff:ff80::"));
  EXPECT_EQ(text_of(p), "2001:db8:1::/57");
  const ip_prefix host = prefix_of_netmask(a6("2001:db8::9"), a6("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"));
  EXPECT_EQ(text_of(host), "2001:db8::9/128");
}

// IPv6 workstations are local by the prefixes alone, IPv4 ones by the
// masks alone.
TEST(IPv6Prefixes, LocalWorkstations) {
  clear_mask_list(&local_masks);
  set_local_ipv6_prefixes({});
  EXPECT_EQ(is_local_address(a6("2001:db8:1::7")), -1);  // none known: none local
  std::vector<ip_prefix> prefixes;
  std::vector<std::string> bad;
  parse_ip_prefix_list("2001:db8:1::/48", &prefixes, &bad);
  set_local_ipv6_prefixes(prefixes);
  EXPECT_EQ(is_local_address(a6("2001:db8:1::7")), 1);
  EXPECT_EQ(is_local_address(a6("2001:db8:2::7")), -1);
  EXPECT_EQ(is_local_address(a6("198.51.100.7")), -1);  // no mask yet
  add_mask("198.051.100.XXX", 0, 0, MASKS_LOCAL);
  EXPECT_EQ(is_local_address(a6("198.51.100.7")), 1);
  EXPECT_EQ(is_local_address(a6("::ffff:198.51.100.7")), 1);  // the same address
  clear_mask_list(&local_masks);
  set_local_ipv6_prefixes({});
}

}  // namespace
