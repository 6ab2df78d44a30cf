// IPv6 end to end: a running `vantrel-monitor -debug` that asked its
// scripted driver for the IPv6 forms, IPv6 records in, rows with IPv6 texts
// out, one workstation row for the addresses of one MAC, IPv6 address
// records back to the driver, the console feed's IPv6 form. The local
// IPv6 network is 2001:db8:1::/48 (the registry's IPv6Prefixes); sites are
// in 2001:db8:ff::/48. The monitor runs in a network namespace of its own.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/ip_address.h"
#include "proto/console_records.h"
#include "support/console_client.h"
#include "support/running_monitor.h"

namespace {

class ipv6_monitoring : public running_monitor_test {
 protected:
  void SetUp() override {
    running_monitor_test::SetUp();
    t.write_registry(t.default_registry("198.51.100.1") +
                     "\"IPv6Prefixes\"=\"2001:db8:1::/48, not-a-prefix, 2001:db8:2::/129\"\r\n");
  }

  void web6(const std::string &client, const std::string &site, const std::string &mac,
            const std::string &text, int status = 21, int port = 80) {
    drv->queue_record(make_access_record6('W', static_cast<uint16_t>(status), client, site, mac,
                                          static_cast<uint16_t>(port), text));
  }
  void web4(const std::string &client, const std::string &site, const std::string &mac,
            const std::string &text) {
    drv->queue_record(make_access_record('W', 21, client, site, mac, 80, text));
  }

  long long rows_of_mac(const std::string &mac) {
    return q("select count(*) from Workstations where WorkStationMacAddress = '" + mac + "'");
  }
  long long accesses_of_mac(const std::string &mac) {
    return q("select count(*) from XRef x join Workstations w on w.WorkstationId = x.WorkStationId "
             "where w.WorkStationMacAddress = '" + mac + "'");
  }
};

TEST_F(ipv6_monitoring, RecordsMakeRowsWithIPv6Texts) {
  start();
  driver_packet init;
  ASSERT_TRUE(drv->wait_for(is_command_code(DEV_INIT), 1000, &init));
  EXPECT_EQ(init_forms(init) & DEV_FORM_IPV6, DEV_FORM_IPV6);

  web6("2001:db8:1::7", "2001:db8:ff::5", "02aa00000007", "/index.html");
  web6("2001:db8:1::7", "2001:db8:ff::5", "02aa00000007", "/a", 22, 8080);
  drv->queue_record(make_access_record6('F', 21, "2001:db8:1::7", "2001:db8:ff::5", "02aa00000007",
                                        21, "file.txt"));
  drv->queue_record(
      make_charge_record6("2001:db8:1::7", "2001:db8:ff::5", 2, 7, 80, 12, 3400));
  settle();

  EXPECT_EQ(q("select count(*) from Workstations where WorkstationAddress = '2001:db8:1::7' "
              "and LType = 'L'"),
            1);
  EXPECT_EQ(q("select count(*) from Sites where SiteAddress = '2001:db8:ff::5' "
              "and SiteName = '2001:db8:ff::5'"),
            1);
  const std::string site_xref =
      "select count(*) from XRef x join Sites s on s.SiteId = x.SiteId join Pages p on "
      "p.PageId = x.PageId where s.SiteAddress = '2001:db8:ff::5' and p.PageTitle = ";
  EXPECT_EQ(q(site_xref + "'HTTP:/index.html' and x.Violation = 0"), 1);
  EXPECT_EQ(q(site_xref + "'HTTP::8080/a' and x.Violation = 1"), 1);
  EXPECT_EQ(q(site_xref + "'FTP GET: file.txt'"), 1);
  EXPECT_EQ(q("select Hits * 10 + Blocked from Workstations where WorkstationAddress = "
              "'2001:db8:1::7'"),
            21);
  stop();

  const std::string charge = t.read_file("charge.log");
  EXPECT_NE(charge.find("CLI:[2001:db8:1::7]<->[2001:db8:ff::5] Pr:50 Fr:12 By:3400"),
            std::string::npos)
      << charge;
  const std::string log = t.read_file("err.log");
  EXPECT_NE(log.find("IPv6Prefixes [ not-a-prefix ] is not an IPv6 prefix: left out."),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("IPv6Prefixes [ 2001:db8:2::/129 ] is not an IPv6 prefix: left out."),
            std::string::npos);
  EXPECT_NE(log.find("IPv6 Prefixes [ 2001:db8:1::/48 ]"), std::string::npos);
}

// Which accesses of one MAC count to one row, each case with a MAC of its
// own: the rows its accesses made, and how many accesses they hold.
TEST_F(ipv6_monitoring, AWorkstationIsOneRowForTheAddressesOfItsMac) {
  t.sql("insert into Parameter (Parameter, Value) values ('WORKMODE', 'IN')");  // outside too
  struct mac_case {
    const char *name;
    const char *mac;
    std::vector<std::pair<int, const char *>> accesses;  // family, address
    long long rows;
  };
  const std::vector<mac_case> cases = {
      {"dual stack", "02aa00000001",
       {{4, "198.51.100.21"}, {6, "2001:db8:1::21"}, {6, "2001:db8:1:0:8a2e:370:7334:21"}}, 1},
      {"IPv6 only, two temporary addresses", "02aa00000002",
       {{6, "2001:db8:1::22"}, {6, "2001:db8:1:0:1234:5678:9abc:22"}}, 1},
      {"a MAC with two IPv4 addresses", "02aa00000003",
       {{4, "198.51.100.23"}, {4, "198.51.100.24"}, {6, "2001:db8:1::23"}}, 3},
      {"an IPv6 address outside the prefixes", "02aa00000004",
       {{4, "198.51.100.25"}, {6, "2001:db8:9::25"}}, 2},
      {"a zero MAC", "000000000000", {{4, "198.51.100.26"}, {6, "2001:db8:1::26"}}, 2},
  };
  start();
  for (const mac_case &c : cases)
    for (const auto &[family, address] : c.accesses)
      if (family == 4)
        web4(address, "203.0.113.5", c.mac, "/four");
      else
        web6(address, "2001:db8:ff::5", c.mac, "/six");
  settle();

  for (const mac_case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rows_of_mac(c.mac), c.rows);
    EXPECT_EQ(accesses_of_mac(c.mac), static_cast<long long>(c.accesses.size()));
  }
  // The IPv6-only host's row is under its first address.
  EXPECT_EQ(q("select count(*) from Workstations where WorkStationMacAddress = '02aa00000002' and "
              "WorkstationAddress = '2001:db8:1::22'"),
            1);
  // The dual-stack host's row is the IPv4 one it had.
  EXPECT_EQ(q("select count(*) from Workstations where WorkStationMacAddress = '02aa00000001' and "
              "WorkstationAddress = '198.51.100.21'"),
            1);
  EXPECT_EQ(q("select count(*) from Workstations where WorkstationAddress = '2001:db8:9::25' and "
              "LType = 'E'"),
            1);
}

TEST_F(ipv6_monitoring, SitesAreBlockedByTheIPv6AddressRecord) {
  t.sql("insert into Sites (SiteAddress, SiteName, UsageLevel, MonitorLevel) values "
        "('2001:db8:ff::66', 'loaded', 2, 1), ('203.0.113.66', 'loaded4', 2, 1)");
  start();
  // The start-up load: the IPv6 site in the 20-byte record, the IPv4 one
  // in the 10-byte record, both before DEV_READY.
  std::vector<driver_packet> before = drv->packets();
  size_t ready = 0, six = 0, four = 0;
  for (size_t i = 0; i < before.size(); ++i) {
    if (command_code(before[i]) == DEV_READY) ready = i;
    if (is_address6_record(DEV_SITE_BLOCK, "2001:db8:ff::66")(before[i])) six = i;
    if (address_code(before[i]) == DEV_SITE_BLOCK && address_ip(before[i]) == "203.0.113.66") four = i;
  }
  EXPECT_GT(six, 0u);
  EXPECT_GT(four, 0u);
  EXPECT_LT(six, ready);
  EXPECT_LT(four, ready);
  EXPECT_EQ(address6_value(before[six]), 2);

  console_client cli;
  ASSERT_TRUE(cli.connect_within(t.runtime_dir));
  for (int i = 0; i < 500 && t.read_file("err.log").find("GUI Connected.") == std::string::npos; ++i)
    mon->pump(20);
  web6("2001:db8:1::7", "2001:db8:ff::5", "02aa00000007", "/index.html");
  settle();

  // The feed's IPv6 form for the IPv6 access.
  bool seen = false;
  for (std::vector<uint8_t> r = cli.next_record(2000); !r.empty() && !seen; r = cli.next_record(2000)) {
    rt_access_view v;
    ASSERT_EQ(decode_rt_access(r.data(), r.size(), &v), 1);
    if (!v.ipv6_form) continue;
    char ws[IP_ADDRESS_TEXT_SIZE], site[IP_ADDRESS_TEXT_SIZE];
    format_ip_address(ws, v.client_address);
    format_ip_address(site, v.site_address);
    EXPECT_STREQ(ws, "2001:db8:1::7");
    EXPECT_STREQ(site, "2001:db8:ff::5");
    EXPECT_EQ(r[1], 'o');
    EXPECT_EQ(std::string(v.text), "HTTP:/index.html");
    seen = true;
  }
  EXPECT_TRUE(seen) << "no IPv6 feed record";

  // Written in a longer form than the row's: the row and the record are
  // the RFC 5952 text's.
  drv->clear_packets();
  ASSERT_TRUE(cli.send_text(MSG_BLOCK_SITE, "2001:0db8:00ff:0::5"));
  driver_packet blocked;
  ASSERT_TRUE(drv->wait_for(is_address6_record(DEV_SITE_BLOCK, "2001:db8:ff::5"), 5000, &blocked));
  EXPECT_EQ(address6_value(blocked), 2);
  EXPECT_TRUE(wait_value("select UsageLevel from Sites where SiteAddress = '2001:db8:ff::5'", 2));
  ASSERT_TRUE(cli.send_text(MSG_OPEN_SITE, "2001:db8:ff::5"));
  EXPECT_TRUE(drv->wait_for(is_address6_record(DEV_SITE_OPEN, "2001:db8:ff::5"), 5000));
  for (const driver_packet &p : drv->packets())
    EXPECT_FALSE(is_address(p)) << "a 10-byte record for an IPv6 site: " << hex_bytes(p.bytes);
}

}  // namespace
