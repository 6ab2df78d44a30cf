// DNS answers read for the names of servers, and the table of what each
// workstation resolved.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "apps/dns.h"
#include "flows/dns_names.h"

namespace {

using bytes = std::vector<uint8_t>;

constexpr uint16_t A = 1, CNAME = 5, AAAA = 28, MX = 15;

// A DNS message written a field at a time; names in full unless a test
// writes a pointer itself.
struct message {
  bytes b;
  message(uint16_t flags, uint16_t questions, uint16_t answers) {
    u16(0x1234);
    u16(flags);
    u16(questions);
    u16(answers);
    u16(0);
    u16(0);
  }
  message &u16(uint16_t v) {
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
    return *this;
  }
  message &u32(uint32_t v) {
    u16(static_cast<uint16_t>(v >> 16));
    return u16(static_cast<uint16_t>(v));
  }
  message &name(const std::string &dotted) {
    size_t start = 0;
    while (start < dotted.size()) {
      size_t dot = dotted.find('.', start);
      if (dot == std::string::npos) dot = dotted.size();
      b.push_back(static_cast<uint8_t>(dot - start));
      b.insert(b.end(), dotted.begin() + static_cast<long>(start),
               dotted.begin() + static_cast<long>(dot));
      start = dot + 1;
    }
    b.push_back(0);
    return *this;
  }
  message &pointer(uint16_t to) { return u16(static_cast<uint16_t>(0xc000 | to)); }
  message &question(const std::string &n, uint16_t type = A) { return name(n).u16(type).u16(1); }
  // A record's fixed part after its owner name.
  message &rr(uint16_t type, uint32_t ttl, uint16_t rdlength) {
    return u16(type).u16(1).u32(ttl).u16(rdlength);
  }
  message &a(const std::string &owner, const uint8_t ip[4], uint32_t ttl = 300) {
    name(owner).rr(A, ttl, 4);
    b.insert(b.end(), ip, ip + 4);
    return *this;
  }
  message &cname(const std::string &owner, const std::string &target, uint32_t ttl = 300) {
    name(owner);
    message t(0, 0, 0);
    t.b.clear();
    t.name(target);
    rr(CNAME, ttl, static_cast<uint16_t>(t.b.size()));
    b.insert(b.end(), t.b.begin(), t.b.end());
    return *this;
  }
};

constexpr uint16_t RESPONSE = 0x8180, QUERY = 0x0100, TRUNCATED = 0x8380, NXDOMAIN = 0x8183;
const uint8_t IP1[4] = {203, 0, 113, 5}, IP2[4] = {203, 0, 113, 6};
const uint8_t IP6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5};

std::string ip_list(const dns_answer &a) {
  std::string s;
  for (size_t i = 0; i < a.count; ++i) {
    const dns_address &d = a.addresses[i];
    if (!s.empty()) s += ' ';
    s += d.v6 ? "v6:" + std::to_string(d.bytes[15]) : std::to_string(d.bytes[3]);
    s += "/" + std::to_string(d.ttl);
  }
  return s;
}

struct dns_case {
  const char *name;
  bytes msg;
  int result;
  const char *qname;      // DNS_ADDRESSES only
  const char *addresses;  // ip_list of the answer
};

std::vector<dns_case> cases() {
  std::vector<dns_case> v;
  v.push_back({"one A",
               message(RESPONSE, 1, 1).question("www.example.test").a("www.example.test", IP1).b,
               DNS_ADDRESSES, "www.example.test", "5/300"});
  {
    message m(RESPONSE, 1, 2);
    m.question("WWW.Example.Test", AAAA);
    m.pointer(12).rr(AAAA, 60, 16);
    m.b.insert(m.b.end(), IP6, IP6 + 16);
    m.pointer(12).rr(A, 70, 4);  // an A beside the AAAA: both taken
    m.b.insert(m.b.end(), IP2, IP2 + 4);
    v.push_back({"compressed owners, both families", m.b, DNS_ADDRESSES, "www.example.test",
                 "v6:5/60 6/70"});
  }
  v.push_back({"CNAME chain",
               message(RESPONSE, 1, 3)
                   .question("www.example.test")
                   .cname("www.example.test", "edge.cdn.test")
                   .cname("edge.cdn.test", "e1.cdn.test")
                   .a("e1.cdn.test", IP1, 20)
                   .b,
               DNS_ADDRESSES, "www.example.test", "5/20"});
  v.push_back({"an address for a name the chain does not reach",
               message(RESPONSE, 1, 2)
                   .question("www.example.test")
                   .a("other.test", IP2)
                   .a("www.example.test", IP1)
                   .b,
               DNS_ADDRESSES, "www.example.test", "5/300"});
  v.push_back(
      {"no address",
       message(RESPONSE, 1, 1).question("www.example.test").cname("www.example.test", "x.test").b,
       DNS_NOTHING, "", ""});
  v.push_back({"NXDOMAIN", message(NXDOMAIN, 1, 0).question("nope.test").b, DNS_NOTHING, "", ""});
  v.push_back({"a query", message(QUERY, 1, 0).question("www.example.test").b, DNS_BAD, "", ""});
  v.push_back({"two questions", message(RESPONSE, 2, 0).question("a.test").question("b.test").b,
               DNS_BAD, "", ""});
  v.push_back({"header cut", bytes{0x12, 0x34, 0x81, 0x80, 0, 1}, DNS_BAD, "", ""});
  {
    message m(RESPONSE, 1, 1);
    m.question("www.example.test").a("www.example.test", IP1);
    m.b.resize(m.b.size() - 2);
    v.push_back({"answer cut, not marked truncated", m.b, DNS_BAD, "", ""});
  }
  {
    message m(TRUNCATED, 1, 2);
    m.question("www.example.test").a("www.example.test", IP1).a("www.example.test", IP2);
    m.b.resize(m.b.size() - 3);
    v.push_back({"marked truncated: the whole records read", m.b, DNS_ADDRESSES,
                 "www.example.test", "5/300"});
  }
  {
    message m(RESPONSE, 1, 1);
    m.b.push_back(3);
    m.b.insert(m.b.end(), {'w', 'w', 'w'});
    m.pointer(12);  // the question's name points at its own start: a loop
    m.u16(A).u16(1);
    v.push_back({"pointer loop in the question", m.b, DNS_BAD, "", ""});
  }
  {
    message m(RESPONSE, 1, 1);
    m.question("www.example.test");
    const uint16_t here = static_cast<uint16_t>(m.b.size());
    m.pointer(here).rr(A, 300, 4);  // an owner that points at itself
    m.b.insert(m.b.end(), IP1, IP1 + 4);
    v.push_back({"pointer to itself", m.b, DNS_BAD, "", ""});
  }
  {
    message m(RESPONSE, 1, 1);
    m.question("www.example.test");
    m.pointer(static_cast<uint16_t>(m.b.size() + 2)).name("www.example.test").rr(A, 300, 4);
    m.b.insert(m.b.end(), IP1, IP1 + 4);
    v.push_back({"pointer forward", m.b, DNS_BAD, "", ""});
  }
  {
    message m(RESPONSE, 1, 1);
    m.question("www.example.test").pointer(500).rr(A, 300, 4);
    m.b.insert(m.b.end(), IP1, IP1 + 4);
    v.push_back({"pointer past the end", m.b, DNS_BAD, "", ""});
  }
  {
    message m(RESPONSE, 1, 0);
    for (int i = 0; i < 5; ++i) m.name(std::string(63, 'a')).b.pop_back();
    m.b.push_back(0);
    m.u16(A).u16(1);
    v.push_back({"name over 255 bytes", m.b, DNS_BAD, "", ""});
  }
  {
    message m(RESPONSE, 1, 1);
    m.b.insert(m.b.end(), {3, 'a', '.', 'b', 4, 't', 'e', 's', 't', 0});
    m.u16(A).u16(1);
    v.push_back({"a dot inside a label", m.b, DNS_BAD, "", ""});
  }
  v.push_back({"A with the wrong length",
               message(RESPONSE, 1, 1).question("a.test").name("a.test").rr(A, 300, 3).u16(0).b,
               DNS_BAD, "", ""});
  {
    message m(RESPONSE, 1, 2);
    m.question("a.test").name("a.test").rr(MX, 300, 2).u16(7);
    m.a("a.test", IP1);
    v.push_back({"other types passed over", m.b, DNS_ADDRESSES, "a.test", "5/300"});
  }
  {
    message m(RESPONSE, 1, 1);
    m.question("a.test");
    m.name("a.test").rr(CNAME, 300, 2).pointer(30);  // a CNAME target pointing past itself
    v.push_back({"CNAME target out of the message", m.b, DNS_BAD, "", ""});
  }
  return v;
}

TEST(DnsResponse, TableOfMessages) {
  for (const dns_case &c : cases()) {
    SCOPED_TRACE(c.name);
    dns_answer a;
    // A copy of exactly its length, so reading past it is caught by the
    // sanitizers.
    std::vector<uint8_t> copy(c.msg);
    ASSERT_EQ(parse_dns_response(copy.data(), copy.size(), &a), c.result);
    if (c.result != DNS_ADDRESSES) continue;
    EXPECT_STREQ(a.name, c.qname);
    EXPECT_EQ(a.name_len, std::strlen(c.qname));
    EXPECT_EQ(ip_list(a), c.addresses);
  }
}

// Every prefix of a valid answer parses without reading past it.
TEST(DnsResponse, EveryPrefixIsSafe) {
  const bytes msg = message(RESPONSE, 1, 2)
                        .question("www.example.test")
                        .cname("www.example.test", "e.cdn.test")
                        .a("e.cdn.test", IP1)
                        .b;
  for (size_t n = 0; n < msg.size(); ++n) {
    std::vector<uint8_t> prefix(msg.begin(), msg.begin() + static_cast<long>(n));
    dns_answer a;
    EXPECT_EQ(parse_dns_response(prefix.data(), n, &a), DNS_BAD) << n;
  }
}

class DnsNames : public testing::Test {
 protected:
  static ip_address v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    const uint8_t ip[4] = {a, b, c, d};
    return ip_from_v4(ip);
  }
  ip_address ws = v4(198, 51, 100, 7), ws2 = v4(198, 51, 100, 8);
  static ip_address srv(uint8_t host) { return v4(203, 0, 113, host); }
  static constexpr int64_t S = 1000000, T0 = 1700000000LL * S;
  void TearDown() override { dns_names_stop(); }
};

TEST_F(DnsNames, PerWorkstationUntilTheTtlClampedRunsOut) {
  ASSERT_EQ(dns_names_start(8), 1);
  dns_names_put(ws, srv(5), "www.example.test", 60, T0);
  dns_names_put(ws, srv(6), "short.test", 1, T0);          // raised to 5 s
  dns_names_put(ws, srv(7), "long.test", 10000000, T0);    // lowered to a day
  EXPECT_EQ(dns_names_find(ws, srv(5), T0 + 59 * S), "www.example.test");
  EXPECT_EQ(dns_names_find(ws, srv(5), T0 + 60 * S), "");
  EXPECT_EQ(dns_names_find(ws2, srv(5), T0), "");  // another workstation asked nothing
  EXPECT_EQ(dns_names_find(ws, srv(6), T0 + 4 * S), "short.test");
  EXPECT_EQ(dns_names_find(ws, srv(6), T0 + 5 * S), "");
  EXPECT_EQ(dns_names_find(ws, srv(7), T0 + 86399 * S), "long.test");
  EXPECT_EQ(dns_names_find(ws, srv(7), T0 + 86400 * S), "");
  // A newer answer replaces the name and its time.
  dns_names_put(ws, srv(5), "other.example.test", 30, T0 + 100 * S);
  EXPECT_EQ(dns_names_find(ws, srv(5), T0 + 120 * S), "other.example.test");
  EXPECT_EQ(dns_names_size(), 3u);
  dns_names_put(ws, srv(8), std::string(DNS_NAME_KEPT + 1, 'a'), 60, T0);  // too long to carry
  EXPECT_EQ(dns_names_find(ws, srv(8), T0), "");
}

TEST_F(DnsNames, FullTableGivesUpTheOldestWritten) {
  ASSERT_EQ(dns_names_start(3), 1);
  dns_names_put(ws, srv(1), "one.test", 60, T0);
  dns_names_put(ws, srv(2), "two.test", 60, T0);
  dns_names_put(ws, srv(3), "three.test", 1, T0);
  dns_names_put(ws, srv(1), "one.test", 60, T0 + S);  // renewed: stays where it was
  dns_names_put(ws, srv(4), "four.test", 60, T0 + 2 * S);
  EXPECT_EQ(dns_names_find(ws, srv(1), T0 + 2 * S), "");
  EXPECT_EQ(dns_names_find(ws, srv(4), T0 + 2 * S), "four.test");
  EXPECT_EQ(dns_names_statistics()->evicted, 1u);
  dns_names_put(ws, srv(5), "five.test", 60, T0 + 10 * S);  // two.test gives way, live
  dns_names_put(ws, srv(6), "six.test", 60, T0 + 10 * S);   // three.test, expired
  EXPECT_EQ(dns_names_statistics()->evicted, 2u);
  EXPECT_EQ(dns_names_size(), 3u);
  EXPECT_EQ(dns_names_find(ws, srv(2), T0 + 10 * S), "");
  EXPECT_EQ(dns_names_find(ws, srv(6), T0 + 10 * S), "six.test");
}

}  // namespace
