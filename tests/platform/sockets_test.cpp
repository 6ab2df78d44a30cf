// Name lookups against fake DNS servers on loopback, inside the test's own
// network namespace: a server that never answers (a lookup must give up
// within its bound, and the failure is remembered) and one that answers
// from a table (answers are remembered for their time to live).
#include "platform/resolver.h"
#include "platform/sockets.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_install.h"

namespace {

using clock_type = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Far above the 500 ms bound: only shows that the wait is bounded at all
// (a system resolver's time-out is several seconds).
constexpr milliseconds OUTER_LIMIT{2000};

// A private namespace whose loopback is up, so that the fake servers can
// be reached and nothing else can.
void isolate_with_loopback() {
  isolate_network();
  static bool up = false;
  if (!up) {
    if (std::system("ip link set lo up") != 0) throw std::runtime_error("ip link set lo up failed");
    up = true;
  }
}

// The question of a DNS query in text form ("www.example.test") with its
// type; false when the datagram is not a query with one question.
bool parse_question(const std::vector<uint8_t> &q, std::string &name, uint16_t &type,
                    size_t &end) {
  if (q.size() < 12 || (q[2] & 0x80) || ((q[4] << 8) | q[5]) != 1) return false;
  size_t i = 12;
  name.clear();
  while (i < q.size() && q[i] != 0) {
    size_t len = q[i];
    if (len > 63 || i + 1 + len > q.size()) return false;
    if (!name.empty()) name += '.';
    for (size_t k = 0; k < len; ++k) name += static_cast<char>(std::tolower(q[i + 1 + k]));
    i += 1 + len;
  }
  if (i + 5 > q.size()) return false;
  type = static_cast<uint16_t>((q[i + 1] << 8) | q[i + 2]);
  end = i + 5;
  return true;
}

void put16(std::vector<uint8_t> &out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

void put_name(std::vector<uint8_t> &out, const std::string &name) {
  size_t start = 0;
  while (start < name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    out.push_back(static_cast<uint8_t>(dot - start));
    out.insert(out.end(), name.begin() + static_cast<long>(start), name.begin() + static_cast<long>(dot));
    start = dot + 1;
  }
  out.push_back(0);
}

constexpr uint16_t TYPE_A = 1;
constexpr uint16_t TYPE_PTR = 12;

// A DNS server on 127.0.0.1 port 53 (free inside the namespace). Silent,
// it reads and drops every query; otherwise it answers A and PTR questions
// from its table and NXDOMAIN to the rest. It counts every datagram.
class fake_dns {
 public:
  struct record {
    uint16_t type;
    std::string data;  // A: dotted address; PTR: the name
    uint32_t ttl;
  };

  explicit fake_dns(bool silent) : silent_(silent) {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd_ < 0) throw std::runtime_error("socket failed");
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(53);
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd_, reinterpret_cast<sockaddr *>(&sin), sizeof sin) != 0) {
      close(fd_);
      throw std::runtime_error("bind 127.0.0.1:53 failed");
    }
    thread_ = std::thread([this] { serve(); });
  }
  ~fake_dns() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }

  void add(const std::string &name, record r) {
    std::lock_guard<std::mutex> lock(mutex_);
    table_[name] = std::move(r);
  }
  int datagrams() const { return count_.load(); }
  // Names asked, in order (lower case).
  std::vector<std::string> asked() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return asked_;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      std::vector<uint8_t> q(1500);
      sockaddr_in from{};
      socklen_t from_len = sizeof from;
      ssize_t n = recvfrom(fd_, q.data(), q.size(), 0, reinterpret_cast<sockaddr *>(&from), &from_len);
      if (n <= 0) continue;
      q.resize(static_cast<size_t>(n));
      std::string name;
      uint16_t type = 0;
      size_t end = 0;
      bool ok = parse_question(q, name, type, end);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (ok) asked_.push_back(name);
      }
      count_++;
      if (silent_ || !ok) continue;
      std::vector<uint8_t> reply = answer(q, name, type, end);
      sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr *>(&from), from_len);
    }
  }

  std::vector<uint8_t> answer(const std::vector<uint8_t> &q, const std::string &name, uint16_t type,
                              size_t end) {
    record r{};
    bool have = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = table_.find(name);
      if (it != table_.end() && it->second.type == type) {
        r = it->second;
        have = true;
      }
    }
    std::vector<uint8_t> out(q.begin(), q.begin() + 2);  // the query's id
    out.push_back(static_cast<uint8_t>(0x80 | (q[2] & 0x01)));  // a response; RD as asked
    out.push_back(have ? 0x80 : 0x83);                          // RA; NOERROR or NXDOMAIN
    put16(out, 1);
    put16(out, have ? 1 : 0);
    put16(out, 0);
    put16(out, 0);
    out.insert(out.end(), q.begin() + 12, q.begin() + static_cast<long>(end));
    if (have) {
      put16(out, 0xC00C);  // the name of the question
      put16(out, type);
      put16(out, 1);  // IN
      put16(out, static_cast<uint16_t>(r.ttl >> 16));
      put16(out, static_cast<uint16_t>(r.ttl));
      std::vector<uint8_t> rdata;
      if (type == TYPE_A) {
        in_addr a{};
        inet_aton(r.data.c_str(), &a);
        const auto *b = reinterpret_cast<const uint8_t *>(&a);
        rdata.assign(b, b + 4);
      } else {
        put_name(rdata, r.data);
      }
      put16(out, static_cast<uint16_t>(rdata.size()));
      out.insert(out.end(), rdata.begin(), rdata.end());
    }
    return out;
  }

  bool silent_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> count_{0};
  mutable std::mutex mutex_;
  std::map<std::string, record> table_;
  std::vector<std::string> asked_;
  std::thread thread_;
};

std::array<uint8_t, 4> ip(const char *dotted) {
  std::array<uint8_t, 4> a{};
  in_addr in{};
  inet_aton(dotted, &in);
  std::memcpy(a.data(), &in, 4);
  return a;
}

std::string dotted(const uint8_t a[4]) {
  return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." +
         std::to_string(a[3]);
}

// A resolver pointed at the fake server, on a clock the test moves.
class resolver_test : public ::testing::Test {
 protected:
  void start(bool silent) {
    isolate_with_loopback();
    server_ = std::make_unique<fake_dns>(silent);
    conf_ = temp_.root + "/resolv.conf";
    write_whole_file(conf_, "nameserver 127.0.0.1\n");
  }
  resolver_options options() {
    resolver_options o;
    o.resolv_conf = conf_;
    o.now = [this] { return fake_now_; };
    return o;
  }

  temp_install temp_{false};
  std::string conf_;
  std::unique_ptr<fake_dns> server_;
  clock_type::time_point fake_now_ = clock_type::now();
};

class silent_server : public resolver_test {
 protected:
  void SetUp() override { start(true); }
};

class answering_server : public resolver_test {
 protected:
  void SetUp() override {
    start(false);
    server_->add("www.answer.test", {TYPE_A, "192.0.2.44", 1});
    server_->add("44.2.0.192.in-addr.arpa", {TYPE_PTR, "host44.answer.test", 60});
  }
};

TEST_F(silent_server, UnresolvableNameGivesUpWithinTheBoundAndIsRemembered) {
  name_resolver r(options());
  ASSERT_TRUE(r.ready());
  uint8_t a[4] = {9, 9, 9, 9};

  auto t0 = clock_type::now();
  EXPECT_EQ(r.forward("nowhere.example", a), 0);
  EXPECT_LT(clock_type::now() - t0, OUTER_LIMIT);
  const int asked = server_->datagrams();
  ASSERT_GT(asked, 0) << "the lookup never reached the configured server";
  EXPECT_EQ(a[0], 9) << "a failed lookup wrote an address";

  // The same name, however spelt, 20 times more: no query leaves.
  t0 = clock_type::now();
  for (int i = 0; i < 20; ++i) EXPECT_EQ(r.forward(i % 2 ? "NoWhere.Example" : "nowhere.example", a), 0);
  EXPECT_LT(clock_type::now() - t0, OUTER_LIMIT);
  EXPECT_EQ(server_->datagrams(), asked);

  // Another name is a lookup of its own.
  EXPECT_EQ(r.forward("elsewhere.example", a), 0);
  EXPECT_GT(server_->datagrams(), asked);

  // A failure is kept five minutes, not for ever.
  const int before = server_->datagrams();
  fake_now_ += seconds(299);
  EXPECT_EQ(r.forward("nowhere.example", a), 0);
  EXPECT_EQ(server_->datagrams(), before);
  fake_now_ += seconds(2);
  EXPECT_EQ(r.forward("nowhere.example", a), 0);
  EXPECT_GT(server_->datagrams(), before);
}

TEST_F(silent_server, UnknownAddressGivesUpWithinTheBoundAndIsRemembered) {
  name_resolver r(options());
  const uint8_t addr[4] = {203, 0, 113, 77};
  char name[64] = "before";

  auto t0 = clock_type::now();
  EXPECT_EQ(r.reverse(addr, name, sizeof name), 0);
  EXPECT_LT(clock_type::now() - t0, OUTER_LIMIT);
  const int asked = server_->datagrams();
  ASSERT_GT(asked, 0);
  ASSERT_FALSE(server_->asked().empty());
  EXPECT_EQ(server_->asked().front(), "77.113.0.203.in-addr.arpa");
  EXPECT_STREQ(name, "before");

  for (int i = 0; i < 20; ++i) EXPECT_EQ(r.reverse(addr, name, sizeof name), 0);
  EXPECT_EQ(server_->datagrams(), asked);

  // Addresses are keyed by all four bytes.
  const uint8_t neighbour[4] = {203, 0, 113, 78};
  EXPECT_EQ(r.reverse(neighbour, name, sizeof name), 0);
  EXPECT_GT(server_->datagrams(), asked);
}

// The hosts file is read before any server is asked.
TEST_F(silent_server, HostsFileNamesNeedNoServer) {
  const std::string hosts = read_whole_file("/etc/hosts");
  if (hosts.find("localhost") == std::string::npos) GTEST_SKIP() << "/etc/hosts has no localhost";
  name_resolver r(options());
  uint8_t a[4] = {};
  ASSERT_EQ(r.forward("localhost", a), 1);
  EXPECT_EQ(a[0], 127);
  const uint8_t loopback[4] = {127, 0, 0, 1};
  char name[64] = {};
  EXPECT_EQ(r.reverse(loopback, name, sizeof name), 1);
  EXPECT_NE(name[0], 0);
  EXPECT_EQ(server_->datagrams(), 0);
}

TEST_F(answering_server, AnswerIsCachedForItsTimeToLive) {
  name_resolver r(options());
  uint8_t a[4] = {};
  ASSERT_EQ(r.forward("www.answer.test", a), 1);
  EXPECT_EQ(dotted(a), "192.0.2.44");
  const int asked = server_->datagrams();
  ASSERT_GT(asked, 0);

  std::memset(a, 0, 4);
  fake_now_ += milliseconds(500);
  EXPECT_EQ(r.forward("WWW.ANSWER.TEST", a), 1);
  EXPECT_EQ(dotted(a), "192.0.2.44");
  EXPECT_EQ(server_->datagrams(), asked) << "asked again inside the time to live";

  // Past the one-second time to live the server is asked again, and a
  // changed answer is taken.
  server_->add("www.answer.test", {TYPE_A, "192.0.2.45", 1});
  fake_now_ += milliseconds(600);
  EXPECT_EQ(r.forward("www.answer.test", a), 1);
  EXPECT_EQ(dotted(a), "192.0.2.45");
  EXPECT_GT(server_->datagrams(), asked);
}

TEST_F(answering_server, NegativeAnswerIsFinalAndRemembered) {
  name_resolver r(options());
  uint8_t a[4] = {7, 7, 7, 7};
  auto t0 = clock_type::now();
  EXPECT_EQ(r.forward("missing.answer.test", a), 0);
  EXPECT_LT(clock_type::now() - t0, OUTER_LIMIT);
  EXPECT_EQ(a[0], 7);
  const int asked = server_->datagrams();
  ASSERT_GT(asked, 0);

  // Even once the name exists, the failure stands until it expires.
  server_->add("missing.answer.test", {TYPE_A, "192.0.2.50", 60});
  fake_now_ += seconds(60);
  EXPECT_EQ(r.forward("missing.answer.test", a), 0);
  EXPECT_EQ(server_->datagrams(), asked);
  fake_now_ += seconds(241);
  EXPECT_EQ(r.forward("missing.answer.test", a), 1);
  EXPECT_EQ(dotted(a), "192.0.2.50");
}

TEST_F(answering_server, ReverseAnswerIsCutToTheCapacityAndCached) {
  name_resolver r(options());
  const auto addr = ip("192.0.2.44");
  char name[64];
  ASSERT_EQ(r.reverse(addr.data(), name, sizeof name), 1);
  EXPECT_STREQ(name, "host44.answer.test");
  const int asked = server_->datagrams();

  char small[16];
  std::memset(small, 'x', sizeof small);
  ASSERT_EQ(r.reverse(addr.data(), small, 5), 1);
  EXPECT_STREQ(small, "host");
  EXPECT_EQ(small[5], 'x') << "written past the capacity";
  EXPECT_EQ(server_->datagrams(), asked);
}

TEST_F(answering_server, CacheKeepsItsSizeByDroppingTheOldest) {
  resolver_options o = options();
  o.cache_entries = 3;
  name_resolver r(o);
  uint8_t a[4];
  for (const char *n : {"one.answer.test", "two.answer.test", "three.answer.test", "four.answer.test"})
    EXPECT_EQ(r.forward(n, a), 0) << n;
  EXPECT_EQ(r.cached(), 3u);

  int asked = server_->datagrams();
  EXPECT_EQ(r.forward("four.answer.test", a), 0);
  EXPECT_EQ(r.forward("two.answer.test", a), 0);
  EXPECT_EQ(server_->datagrams(), asked) << "a name still cached was asked again";
  EXPECT_EQ(r.forward("one.answer.test", a), 0);
  EXPECT_GT(server_->datagrams(), asked) << "the oldest entry was not the one dropped";
  EXPECT_EQ(r.cached(), 3u);
}

// The process-wide lookups: VANTREL_RESOLV_CONF picks the server, dotted
// texts need none, and lookups work whether or not the library was started.
TEST_F(answering_server, SocketsLibraryReadsTheConfigurationNamedInTheEnvironment) {
  setenv("VANTREL_RESOLV_CONF", conf_.c_str(), 1);
  ASSERT_EQ(sockets_start(), 1);
  uint8_t a[4] = {};
  EXPECT_EQ(net_forward_lookup("www.answer.test", a), 1);
  EXPECT_EQ(dotted(a), "192.0.2.44");
  const int asked = server_->datagrams();
  ASSERT_GT(asked, 0);

  EXPECT_EQ(net_forward_lookup("198.51.100.4", a), 1);
  EXPECT_EQ(dotted(a), "198.51.100.4");
  EXPECT_EQ(net_forward_lookup("127.1", a), 1);  // inet_aton forms too
  EXPECT_EQ(dotted(a), "127.0.0.1");
  EXPECT_EQ(server_->datagrams(), asked);

  char name[64] = {};
  EXPECT_EQ(net_reverse_lookup(ip("192.0.2.44").data(), name, sizeof name), 1);
  EXPECT_STREQ(name, "host44.answer.test");
  sockets_stop();

  // Stopped (the cache is gone with it), a lookup still answers.
  const int before = server_->datagrams();
  EXPECT_EQ(net_forward_lookup("www.answer.test", a), 1);
  EXPECT_GT(server_->datagrams(), before);
  EXPECT_EQ(net_forward_lookup("missing.answer.test", a), 0);
  unsetenv("VANTREL_RESOLV_CONF");
}

TEST(Sockets, ParseDottedKeepsInetAtonRules) {
  struct Case {
    const char *text;
    const char *out;  // nullptr: refused
  };
  for (const Case &c : {Case{"10.1.2.3", "10.1.2.3"}, Case{"10.258", "10.0.1.2"},
                        Case{"0x7f.1", "127.0.0.1"}, Case{"1.2.3.4.5", nullptr},
                        Case{"host.example", nullptr}, Case{"", nullptr}}) {
    uint8_t a[4] = {};
    EXPECT_EQ(net_parse_dotted(c.text, a), c.out ? 1 : 0) << c.text;
    if (c.out) {
      EXPECT_EQ(dotted(a), c.out) << c.text;
    }
  }
}

}  // namespace
