// Host names end to end: a running `vantrel-monitor -debug` that asked its
// scripted driver for the host records, host records before accesses in,
// Hosts rows and XRef.HostId out. The monitor runs in a network namespace
// of its own.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/msgqueue.h"
#include "proto/console_records.h"
#include "support/running_monitor.h"

namespace {

// A host block record to the driver: its code, value and pattern.
struct host_block_sent {
  uint16_t code;
  uint16_t value;
  std::string pattern;
  bool operator==(const host_block_sent &) const = default;
};
std::ostream &operator<<(std::ostream &os, const host_block_sent &r) {
  return os << "{" << r.code << ", " << r.value << ", " << r.pattern << "}";
}

class host_names : public running_monitor_test {
 protected:
  void SetUp() override {
    // The queue's name prefix, for msg_write from here.
    msg_close(COMMAND_QUEUE);
    t.apply_env();
    running_monitor_test::SetUp();
    t.write_registry(t.default_registry("198.51.100.1"));
  }

  void command(char type, const std::string &text) {
    std::string message(1, type);
    message += text;
    ASSERT_TRUE(msg_write(COMMAND_QUEUE, message.c_str(), message.size() + 1));
  }

  // The host block records the driver got, in order, each followed by its
  // DEV_TICK (a record whose tick has not come yet is left out).
  std::vector<host_block_sent> host_blocks() {
    std::vector<host_block_sent> out;
    const std::vector<driver_packet> packets = drv->packets();
    for (size_t i = 0; i < packets.size(); ++i) {
      device_host_block b;
      if (!decode_device_host_block(packets[i].bytes.data(), packets[i].bytes.size(), &b)) continue;
      if (i + 1 == packets.size()) break;
      EXPECT_EQ(command_code(packets[i + 1]), DEV_TICK) << b.pattern;
      out.push_back({b.code, b.value, b.pattern});
    }
    return out;
  }
  bool wait_host_blocks(size_t n, int timeout_ms = 5000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      if (host_blocks().size() >= n) return true;
      if (std::chrono::steady_clock::now() > end) return false;
      mon->pump(20);
    }
  }
  bool wait_log(const std::string &text, int timeout_ms = 10000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      if (t.read_file("err.log").find(text) != std::string::npos) return true;
      if (std::chrono::steady_clock::now() > end) return false;
      mon->pump(20);
    }
  }

  void named(const std::string &host, const std::string &site, const std::string &text,
             int status = 21, uint16_t source = DEV_HOST_CARRIED) {
    drv->queue_record(make_host_record(source, host));
    web("198.51.100.7", site, text, status);
  }

  // Hits * 100 + Blocked of the site's row for host, -1 when it has none.
  long long counts(const std::string &site, const std::string &host) {
    if (q("select count(*) from Hosts h join Sites s on s.SiteId = h.SiteId where s.SiteAddress = '" +
          site + "' and h.HostName = '" + host + "'") != 1)
      return -1;
    return q("select h.Hits * 100 + h.Blocked from Hosts h join Sites s on s.SiteId = h.SiteId "
             "where s.SiteAddress = '" + site + "' and h.HostName = '" + host + "'");
  }
  long long xref_of(const std::string &site, const std::string &host) {
    return q("select count(*) from XRef x join Hosts h on h.HostId = x.HostId join Sites s on "
             "s.SiteId = x.SiteId where s.SiteAddress = '" + site + "' and h.HostName = '" + host +
             "' and h.SiteId = x.SiteId");
  }
};

TEST_F(host_names, NamesOnOneAddressAreOneSiteWithAHostsRowEach) {
  start();
  driver_packet init;
  ASSERT_TRUE(drv->wait_for(is_command_code(DEV_INIT), 1000, &init));
  EXPECT_EQ(init_forms(init), DEV_FORM_IPV6 | DEV_FORM_HOSTS);

  const std::string site = "203.0.113.5";
  named("www.example.org", site, "/a");
  named("www.example.org", site, "/b", 22);
  named("cdn.example.org", site, "/c", 21, DEV_HOST_FROM_DNS);
  named("mail.example.net", site, "/d");
  named("mail.example.net", site, "/e");
  named("mail.example.net", site, "/f", 22);
  settle();

  EXPECT_EQ(q("select count(*) from Sites where SiteAddress = '" + site + "'"), 1);
  // No reverse name in the monitor's namespace: the first host name.
  EXPECT_EQ(q("select count(*) from Sites where SiteAddress = '" + site +
              "' and SiteName = 'www.example.org'"),
            1);
  EXPECT_EQ(q("select count(*) from Hosts h join Sites s on s.SiteId = h.SiteId where "
              "s.SiteAddress = '" + site + "'"),
            3);
  struct host_case {
    const char *name;
    long long counts;  // Hits * 100 + Blocked
    long long rows;
  };
  const host_case cases[] = {
      {"www.example.org", 101, 2}, {"cdn.example.org", 100, 1}, {"mail.example.net", 201, 3}};
  for (const host_case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(counts(site, c.name), c.counts);
    EXPECT_EQ(xref_of(site, c.name), c.rows);
    EXPECT_EQ(q(std::string("select count(*) from Hosts where HostName = '") + c.name +
                "' and FirstDate > 20000000 and DateInt >= FirstDate"),
              1);
  }
  stop();
}

// Which accesses take a host record: only the very next record's.
TEST_F(host_names, AHostRecordBelongsToTheVeryNextRecordOnly) {
  start();
  const std::string site = "203.0.113.6";
  web("198.51.100.7", site, "/plain");  // none sent
  // Followed by a volume record: the access after it has no name.
  drv->queue_record(make_host_record(DEV_HOST_CARRIED, "lost.example.org"));
  drv->queue_record(make_volume_record({}));
  web("198.51.100.7", site, "/after-volume");
  // A second host record replaces the first.
  drv->queue_record(make_host_record(DEV_HOST_CARRIED, "first.example.org"));
  drv->queue_record(make_host_record(DEV_HOST_CARRIED, "second.example.org"));
  web("198.51.100.7", site, "/second");
  settle();

  EXPECT_EQ(q("select count(*) from XRef x join Sites s on s.SiteId = x.SiteId where "
              "s.SiteAddress = '" + site + "' and x.HostId = 0"),
            2);
  EXPECT_EQ(counts(site, "lost.example.org"), -1);
  EXPECT_EQ(counts(site, "first.example.org"), -1);
  EXPECT_EQ(counts(site, "second.example.org"), 100);
  EXPECT_EQ(xref_of(site, "second.example.org"), 1);
  // Its first access had no name: the site keeps its address text.
  EXPECT_EQ(q("select count(*) from Sites where SiteAddress = '" + site + "' and SiteName = '" +
              site + "'"),
            1);
  stop();
}

TEST_F(host_names, BlockAndOpenByMessageWriteTheRowAndTellTheDriver) {
  start();
  command(MSG_BLOCK_HOST, "WWW.Example.ORG");
  command(MSG_BLOCK_HOST, "*.ads.example.net");
  ASSERT_TRUE(wait_host_blocks(2));
  ASSERT_TRUE(wait_value("select count(*) from HostBlocks where Pattern in ('www.example.org', "
                         "'*.ads.example.net') and Level = 2 and DateInt > 20000000",
                         2));
  command(MSG_OPEN_HOST, "www.example.org");
  ASSERT_TRUE(wait_host_blocks(3));
  ASSERT_TRUE(wait_value("select count(*) from HostBlocks", 1));
  // Refused, each with a line, none written or sent.
  for (const char *bad : {"bad..example.org", "*.", "a*.example.org", "-x.example.org/", ""}) {
    SCOPED_TRACE(bad);
    command(MSG_BLOCK_HOST, bad);
  }
  ASSERT_TRUE(wait_log("[a*.example.org] is not a host name"));
  command(MSG_BLOCK_HOST, std::string(140, 'a') + ".example.org");  // one label over 63
  command(MSG_BLOCK_HOST, "last.example.org");
  ASSERT_TRUE(wait_host_blocks(4));
  const std::vector<host_block_sent> expected = {
      {DEV_HOST_BLOCK, 2, "www.example.org"},
      {DEV_HOST_BLOCK, 2, "*.ads.example.net"},
      {DEV_HOST_OPEN, 0, "www.example.org"},
      {DEV_HOST_BLOCK, 2, "last.example.org"},
  };
  EXPECT_EQ(host_blocks(), expected);
  EXPECT_EQ(q("select count(*) from HostBlocks"), 2);
  const std::string log = t.read_file("err.log");
  for (const char *bad : {"[bad..example.org]", "[*.]", "[-x.example.org/]", "[]"})
    EXPECT_NE(log.find(std::string("Host block refused: ") + bad), std::string::npos) << bad;
  stop();
}

TEST_F(host_names, StartUpSendsTheListAndTheReloadItsChanges) {
  t.sql("insert into HostBlocks (Pattern, Level) values ('*.example.org', 2), "
        "('www.example.net', 2)");
  start();
  // Before the monitor said it is ready.
  ASSERT_TRUE(wait_host_blocks(2));
  std::vector<host_block_sent> expected = {{DEV_HOST_BLOCK, 2, "*.example.org"},
                                           {DEV_HOST_BLOCK, 2, "www.example.net"}};
  EXPECT_EQ(host_blocks(), expected);
  t.sql("delete from HostBlocks where Pattern = 'www.example.net';"
        "insert into HostBlocks (Pattern, Level) values ('new.example.net', 2)");
  command(MSG_RELOAD_PARAMS, "");
  ASSERT_TRUE(wait_host_blocks(4));
  expected.push_back({DEV_HOST_OPEN, 0, "www.example.net"});
  expected.push_back({DEV_HOST_BLOCK, 2, "new.example.net"});
  EXPECT_EQ(host_blocks(), expected);
  stop();
}

// AUTOBLOCK_BY_HOST 0 blocks the address as before; 1 the host name alone.
class host_autoblock : public host_names, public testing::WithParamInterface<int> {};
INSTANTIATE_TEST_SUITE_P(ByHost, host_autoblock, testing::Values(0, 1));

TEST_P(host_autoblock, AKeywordBlocksTheAddressOrTheHostName) {
  const bool by_host = GetParam() == 1;
  t.sql(std::string("insert into Parameter (Parameter, Value) values ('AUTOBLOCK', 'Adult'), "
                    "('AUTOBLOCK_BY_HOST', '") +
        (by_host ? "1" : "0") +
        "');"
        "insert into KeyWords (KeyWordGroup, KeyWord) values ('Adult', 'casino')");
  const std::string site = "203.0.113.30";
  start();
  named("CASINO.example.org", site, "/index.html");
  named("www.example.org", site, "/index.html");
  settle();
  EXPECT_EQ(q("select UsageLevel from Sites where SiteAddress = '" + site + "'"), by_host ? 1 : 3);
  EXPECT_EQ(q("select count(*) from HostBlocks where Pattern = 'casino.example.org' and Level = 2"),
            by_host ? 1 : 0);
  const std::string log = t.read_file("err.log");
  if (!by_host) {
    EXPECT_NE(log.find("AUTOBLOCK " + site), std::string::npos);
    EXPECT_TRUE(host_blocks().empty());
  } else {
    EXPECT_NE(log.find("AUTOBLOCK casino.example.org"), std::string::npos);
    EXPECT_EQ(log.find("AUTOBLOCK " + site), std::string::npos);
    // Only the name that matched: the other name on the address passes.
    ASSERT_TRUE(wait_host_blocks(1));
    const std::vector<host_block_sent> expected = {{DEV_HOST_BLOCK, 2, "casino.example.org"}};
    EXPECT_EQ(host_blocks(), expected);
  }
  stop();
}

}  // namespace
