// A running monitor whose DNS server never answers: SOCKS4a requests for a
// name that does not resolve must not hold up the main loop, so the web
// accesses behind them are still recorded promptly.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>

#include "device/channel.h"
#include "support/monitor_process.h"
#include "support/scripted_driver.h"
#include "support/temp_install.h"

namespace {

const char *const MAC = "00a0c9112233";

// A DNS server that takes every query and never answers: a socket on
// 127.0.0.1:53 nobody reads until the test counts what arrived.
class silent_dns {
 public:
  silent_dns() {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd_ < 0) throw std::runtime_error("socket failed");
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(53);
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd_, reinterpret_cast<sockaddr *>(&sin), sizeof sin) != 0) {
      close(fd_);
      throw std::runtime_error("bind 127.0.0.1:53 failed");
    }
  }
  ~silent_dns() { close(fd_); }
  int drain() {
    char buf[1500];
    int n = 0;
    while (recv(fd_, buf, sizeof buf, MSG_DONTWAIT) >= 0) ++n;
    return n;
  }

 private:
  int fd_ = -1;
};

TEST(SocksResolver, UnresolvableSocksHostsDoNotHoldUpTheMonitor) {
  // The monitor shares this namespace, of its own with loopback up, so the
  // silent server is the only one it can reach.
  isolate_network();
  ASSERT_EQ(std::system("ip link set lo up"), 0);
  silent_dns dns;

  temp_install t;
  t.sql("insert into IPLicMask (Mask, Type) values ('198.051.100.XXX', 0)");
  write_whole_file(t.root + "/resolv.conf", "nameserver 127.0.0.1\n");
  std::vector<std::string> env = t.env();
  env.push_back("VANTREL_RESOLV_CONF=" + t.root + "/resolv.conf");

  scripted_driver drv(t.runtime_dir + "/KAPTR");
  child_process mon = child_process::start(monitor_binary(), {"-debug"}, env, false);
  ASSERT_TRUE(drv.wait_for(is_command_code(DEV_READY), 15000)) << "no DEV_READY";

  const auto queued = std::chrono::steady_clock::now();
  for (int i = 0; i < 20; ++i)
    drv.queue_record(make_socks_record('$', "198.51.100.7", "203.0.113.2", MAC, 80, "0.0.0.1",
                                       "fred", "nowhere.example"));
  for (int i = 0; i < 20; ++i)
    drv.queue_record(make_access_record('W', 21, "198.51.100.7", "203.0.113.5", MAC, 80,
                                        "/page" + std::to_string(i) + ".html"));

  // Each lookup waiting out its bound would take 10 s for the SOCKS
  // requests alone; one wait a name (and one a new address) is far less.
  const std::string recorded =
      "select count(*) from XRef x join Sites s on s.SiteId = x.SiteId "
      "where s.SiteAddress = '203.0.113.5'";
  long long rows = 0;
  while (std::chrono::steady_clock::now() - queued < std::chrono::seconds(6)) {
    rows = t.query_int(recorded);
    if (rows == 20) break;
    mon.pump(50);
  }
  EXPECT_EQ(rows, 20) << "web accesses not recorded within 6 s";
  EXPECT_GT(dns.drain(), 0) << "the monitor never asked the configured server";

  mon.signal(SIGINT);
  const int code = mon.wait_exit(15000);
  EXPECT_TRUE(code >= 0 && code < 128) << "did not end on its own: " << code;
  const std::string log = t.read_file("err.log");
  EXPECT_NE(log.find("SOCKS4a :Could not resolve [nowhere.example]"), std::string::npos) << log;
  if (HasFailure()) std::cerr << "---- monitor output\n" << mon.output << "\n---- err.log\n" << log;
}

}  // namespace
