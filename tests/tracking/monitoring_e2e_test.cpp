// The road of an access end to end: records from a scripted driver into a
// running `vantrel-monitor -debug`, rows out in its store, block records
// back to the driver.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "device/channel.h"
#include "support/running_monitor.h"

namespace {

class monitoring : public running_monitor_test {
 protected:
  long long site_id(const char *address) {
    return q(std::string("select SiteId from Sites where SiteAddress = '") + address + "'");
  }

  std::vector<driver_packet> address_packets(uint16_t code, const std::string &address) {
    std::vector<driver_packet> out;
    for (const driver_packet &p : drv->packets())
      if (is_address(p) && address_code(p) == code && address_ip(p) == address) out.push_back(p);
    return out;
  }
};

TEST_F(monitoring, WebAccessesOfALocalWorkstationAreRecorded) {
  t.sql("insert into Sites (SiteAddress, SiteName, MonitorLevel) values ('203.0.113.8', 'q', 0)");
  start();
  web("198.51.100.7", "203.0.113.5", "/index.html");
  web("198.51.100.7", "203.0.113.5", "/index.html");
  web("198.51.100.7", "203.0.113.5", "/denied.html", 17);
  web("203.0.113.77", "203.0.113.5", "/from-outside");  // external, mode 1
  web("198.51.100.7", "203.0.113.8", "/not-monitored");
  settle();

  EXPECT_EQ(q("select count(*) from Workstations where WorkstationAddress = '198.51.100.7'"), 1);
  EXPECT_EQ(q("select count(*) from Workstations where WorkstationAddress = '203.0.113.77'"), 0);
  EXPECT_EQ(q("select count(*) from Sites where SiteAddress = '203.0.113.5'"), 1);
  const long long site = site_id("203.0.113.5");
  EXPECT_EQ(q("select count(*) from Pages where SiteId = " + std::to_string(site)), 2);
  EXPECT_EQ(q("select count(*) from Pages where PageTitle = 'HTTP:/index.html'"), 1);
  EXPECT_EQ(q("select count(*) from XRef where SiteId = " + std::to_string(site)), 3);
  EXPECT_EQ(q("select count(*) from XRef where Violation = 1"), 1);
  EXPECT_EQ(q("select Hits * 10 + Blocked from Sites where SiteId = " + std::to_string(site)), 21);
  EXPECT_EQ(q("select Hits * 10 + Blocked from Workstations where WorkstationAddress = "
              "'198.51.100.7'"),
            21);

  // The not-monitored site: no page, no XRef row, no counts.
  const long long quiet = site_id("203.0.113.8");
  EXPECT_EQ(q("select count(*) from Pages where SiteId = " + std::to_string(quiet)), 0);
  EXPECT_EQ(q("select count(*) from XRef where SiteId = " + std::to_string(quiet)), 0);
  EXPECT_EQ(q("select Hits + Blocked from Sites where SiteId = " + std::to_string(quiet)), 0);

  stop();
  // Still all there once the monitor has gone.
  EXPECT_EQ(q("select count(*) from XRef"), 4);
}

TEST_F(monitoring, ProxiedAccessesCountForTheRealSite) {
  start();
  // A web proxy request: the full URL names the site.
  web("198.51.100.7", "203.0.113.1", "http://203.0.113.9:8080/a.html", 21, 3128);
  // A SOCKS connect, then the access through it, then one straight to the
  // SOCKS server itself.
  drv->queue_record(make_socks_record('$', "198.51.100.7", "203.0.113.2", MAC, 80, "203.0.113.90",
                                      "fred"));
  web("198.51.100.7", "203.0.113.2", "/via-socks", 21, 1080);
  web("198.51.100.7", "203.0.113.2", "/direct", 21, 1080);
  settle();

  const std::string through =
      "select count(*) from XRef x join Sites s on s.SiteId = x.SiteId join Proxys p on "
      "p.ProxId = x.ProxyId where s.SiteAddress = '%s' and p.ProxAddress = '%s'";
  auto via = [&](const char *site, const char *proxy) {
    char query[512];
    std::snprintf(query, sizeof query, through.c_str(), site, proxy);
    return q(query);
  };
  EXPECT_EQ(via("203.0.113.9", "203.0.113.1"), 1);
  EXPECT_EQ(via("203.0.113.90", "203.0.113.2"), 1);
  EXPECT_EQ(q("select count(*) from Sites where SiteAddress = '203.0.113.1'"), 0);
  EXPECT_EQ(q("select count(*) from Pages where PageTitle = 'HTTP::8080/a.html'"), 1);
  EXPECT_EQ(q("select count(*) from Pages where PageTitle = 'HTTP:/via-socks'"), 1);
  EXPECT_EQ(q("select ProxyId from XRef x join Pages g on g.PageId = x.PageId where "
              "g.PageTitle = 'HTTP::1080/direct'"),
            0);
  EXPECT_EQ(q("select Hits from Proxys where ProxAddress = '203.0.113.2'"), 1);
}

TEST_F(monitoring, ASiteWithAListedWordIsBlockedAtItsFirstAccess) {
  t.sql("insert into Parameter (Parameter, Value) values ('WORKMODE', 'OUT'), "
        "('AUTOBLOCK', 'Adult');"
        "insert into KeyWords (KeyWordGroup, KeyWord) values ('Adult', 'casino'), "
        "('Adult', 'Poker'), ('Other', 'index');"
        "insert into Sites (SiteId, SiteAddress, SiteName, DateInt) values "
        "(1, '203.0.113.21', 'www.POKERROOM.test', strftime('%Y%m%d', 'now', 'localtime'));"
        "insert into GroupXRef (GroupId, AddressId, GroupType) values (5, 1, 2)");
  start();
  web("198.51.100.7", "203.0.113.20", "/CaSiNo/index.html");
  web("198.51.100.7", "203.0.113.21", "/index.html");
  web("198.51.100.7", "203.0.113.22", "/index.html");
  settle();

  for (const char *blocked : {"203.0.113.20", "203.0.113.21"}) {
    SCOPED_TRACE(blocked);
    const std::string id = std::to_string(site_id(blocked));
    EXPECT_EQ(q("select UsageLevel from Sites where SiteId = " + id), 3);
    EXPECT_EQ(q("select GroupId from GroupXRef where GroupType = 2 and AddressId = " + id), 6);
    // The first access itself passed the driver and is a hit.
    EXPECT_EQ(q("select Hits from Sites where SiteId = " + id), 1);
    ASSERT_TRUE(drv->wait_for(
        [&](const driver_packet &p) {
          return is_address(p) && address_code(p) == DEV_SITE_BLOCK && address_ip(p) == blocked;
        },
        5000));
    EXPECT_EQ(address_value(address_packets(DEV_SITE_BLOCK, blocked).front()), 2);
  }
  EXPECT_EQ(q("select UsageLevel from Sites where SiteAddress = '203.0.113.22'"), 1);
  EXPECT_TRUE(address_packets(DEV_SITE_BLOCK, "203.0.113.22").empty());
  EXPECT_NE(t.read_file("err.log").find("AUTOBLOCK 203.0.113.20"), std::string::npos);
}

TEST_F(monitoring, SpecialRowsReachTheDriverAtStartUp) {
  t.sql("insert into Workstations (WorkstationAddress, WorkstationName, UsageLevel, Forcelog, "
        "LType) values ('198.51.100.30', 'kiosk', 1, 1, 'L');"
        "insert into Sites (SiteAddress, SiteName, UsageLevel) values ('203.0.113.40', 'bad', 2)");
  start();
  auto ws = address_packets(DEV_CLIENT_RESTRICT, "198.51.100.30");
  ASSERT_EQ(ws.size(), 1u);
  EXPECT_EQ(address_value(ws[0]), 3);
  auto site = address_packets(DEV_SITE_BLOCK, "203.0.113.40");
  ASSERT_EQ(site.size(), 1u);
  EXPECT_EQ(address_value(site[0]), 2);

  // Both before DEV_READY.
  const auto packets = drv->packets();
  size_t ready = 0;
  for (size_t i = 0; i < packets.size(); ++i)
    if (is_command(packets[i]) && command_code(packets[i]) == DEV_READY) ready = i;
  for (size_t i = ready; i < packets.size(); ++i) EXPECT_FALSE(is_address(packets[i]));

  // And an access of the restricted workstation is still recorded with its
  // verdict.
  web("198.51.100.30", "203.0.113.40", "/x", 19);
  settle();
  EXPECT_EQ(q("select Blocked from Workstations where WorkstationAddress = '198.51.100.30'"), 1);
}

}  // namespace
