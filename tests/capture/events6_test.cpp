// The IPv6 event records through the dispatcher, in process: the same
// paths as their IPv4 records (descriptions, SOCKS, charge figures), the
// text's shorter room, the letters that have no IPv6 form, and the site
// and workstation commands with IPv6 texts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "capture/events.h"
#include "console/commands.h"
#include "proto/console_records.h"
#include "support/scripted_driver.h"
#include "tracking/prefixes.h"
#include "tracking/tracking_fixture.h"

namespace {

constexpr const char *MAC = "00a0c9112233";  // TEST_MAC

class ipv6_events : public tracking_test {
 protected:
  void SetUp() override {
    tracking_test::SetUp();
    std::vector<ip_prefix> prefixes;
    std::vector<std::string> bad;
    parse_ip_prefix_list("2001:db8:1::/48", &prefixes, &bad);
    set_local_ipv6_prefixes(prefixes);
    charge_log = logit_init((t->install_dir + "charge.log").c_str(), 1);
    ASSERT_NE(charge_log, nullptr);
  }
  void TearDown() override {
    logit_close(&charge_log);
    set_local_ipv6_prefixes({});
    tracking_test::TearDown();
  }

  static size_t count_in(const std::string &text, const std::string &part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  }

  // A record as the device delivers it: raw bytes decoded, then dispatched.
  int deliver(const std::vector<uint8_t> &raw) {
    device_event ev;
    decode_device_event(raw.data(), raw.size(), &ev);
    return access_event(&ev);
  }

  static std::string text_of(const ip_address &a) {
    char text[IP_ADDRESS_TEXT_SIZE];
    format_ip_address(text, a);
    return text;
  }
};

TEST_F(ipv6_events, AccessLettersTakeTheIPv4RecordsPaths) {
  struct letter_case {
    char letter;
    int port;
    const char *text;
    const char *described;
  };
  const letter_case cases[] = {
      {'W', 80, "/index.html", "HTTP:/index.html"}, {'W', 8080, "/a", "HTTP::8080/a"},
      {'B', 7, "x", "GENERIC: x"},                  {'F', 21, "f.txt", "FTP GET: f.txt"},
      {'T', 21, "up.txt", "FTP PUT: up.txt"},       {'G', 70, "sel", "GOPHER://sel"},
      {'L', 23, "login", "TELNET: login"},
  };
  for (const letter_case &c : cases) {
    SCOPED_TRACE(c.described);
    ASSERT_EQ(deliver(make_access_record6(c.letter, 21, "2001:db8:1::7", "2001:db8:ff::5", MAC,
                                          static_cast<uint16_t>(c.port), c.text)),
              1);
    EXPECT_STREQ(last.text, c.described);
    EXPECT_EQ(addr(last.client), "2001:db8:1::7");
    EXPECT_EQ(addr(last.site), "2001:db8:ff::5");
  }
  // An image is left out as in the IPv4 record.
  EXPECT_EQ(deliver(make_access_record6('W', 21, "2001:db8:1::7", "2001:db8:ff::5", MAC, 80,
                                        "/a.gif")),
            0);
  EXPECT_EQ(q("select count(*) from Workstations"), 1);
  EXPECT_EQ(qt("select WorkstationAddress from Workstations"), "2001:db8:1::7");
}

// The IPv6 record's text has 163 characters of room: a longer path loses
// its end, and the shorter record never reads past its own bytes.
TEST_F(ipv6_events, TheTextIsCutToTheRecordsRoom) {
  const std::string path = "/" + std::string(200, 'p');
  ASSERT_EQ(deliver(make_access_record6('W', 21, "2001:db8:1::7", "2001:db8:ff::5", MAC, 80, path)),
            1);
  EXPECT_EQ(std::string(last.text), "HTTP:" + path.substr(0, EVENT6_TEXT_SIZE));
}

TEST_F(ipv6_events, ASocksConnectOverIPv6GoesToItsIPv4Destination) {
  deliver(make_socks_record6("2001:db8:1::7", "2001:db8:ff::1", MAC, 8080, "203.0.113.90", "fred"));
  ASSERT_EQ(deliver(make_access_record6('W', 21, "2001:db8:1::7", "2001:db8:ff::1", MAC, 1080, "/s")),
            1);
  EXPECT_EQ(addr(last.site), "203.0.113.90");
  ASSERT_NE(last.proxy, nullptr);
  EXPECT_EQ(addr(last.proxy), "2001:db8:ff::1");
  EXPECT_STREQ(last.text, "HTTP::8080/s");
}

TEST_F(ipv6_events, ChargeFiguresInTheIPv6Layout) {
  ASSERT_EQ(deliver(make_access_record6('W', 21, "2001:db8:1::7", "2001:db8:ff::5", MAC, 80, "/")),
            1);
  const long long ws = q("select WorkstationId from Workstations");
  deliver(make_charge_record6("2001:db8:ff::5", "2001:db8:1::7", 0, 9, 443, 5, 700));  // second
  deliver(make_charge_record6("2001:db8:1::8", "2001:db8:ff::5", 2, 9, 443, 5, 700));  // untracked
  EXPECT_EQ(q("select count(*) from DayAccount where WorkstationID = " + std::to_string(ws)), 1);
  const std::string charge = t->read_file("charge.log");
  EXPECT_NE(charge.find("CLI:[2001:db8:1::7]<->[2001:db8:ff::5]"), std::string::npos) << charge;
  EXPECT_EQ(charge.find("2001:db8:1::8"), std::string::npos);
}

// Logins and the driver's own records have no IPv6 form: such a record is
// an unknown one, as any other type word is.
TEST_F(ipv6_events, LettersWithoutAnIPv6FormAreUnknown) {
  for (char letter : {'R', 'r', 'O', 'V', 'U', 'g'}) {
    SCOPED_TRACE(letter);
    const size_t before = count_in(log(), "Unknown Message from Device");
    EXPECT_EQ(deliver(make_access_record6(letter, 0, "2001:db8:1::7", "2001:db8:ff::5", MAC, 0,
                                          "fred")),
              0);
    EXPECT_EQ(count_in(log(), "Unknown Message from Device"), before + 1);
  }
  EXPECT_EQ(q("select count(*) from Users where Name = 'fred'"), 0);
}

// The site and workstation commands take IPv6 texts, from the pipe and
// from the queue alike; the rows and the driver get RFC 5952's text.
TEST_F(ipv6_events, CommandsWithIPv6Texts) {
  ASSERT_EQ(deliver(make_access_record6('W', 21, "2001:db8:1::7", "2001:db8:ff::5", MAC, 80, "/")),
            1);
  driver_records();
  for (int from_pipe : {0, 1}) {
    SCOPED_TRACE(from_pipe);
    char block[] = "72001:DB8:ff:0:0::5";
    process_command_message(block, from_pipe);
    EXPECT_EQ(q("select UsageLevel from Sites where SiteAddress = '2001:db8:ff::5'"), 2);
    char open[] = "82001:db8:ff::5";
    process_command_message(open, from_pipe);
    EXPECT_EQ(q("select UsageLevel from Sites where SiteAddress = '2001:db8:ff::5'"), 1);
    const std::vector<sent_address> sent = driver_records();
    const std::vector<sent_address> expected = {
        {DEV_SITE_BLOCK | DEV_FORM_IPV6_WORD, "2001:db8:ff::5", 2},
        {DEV_SITE_BLOCK | DEV_FORM_IPV6_WORD, "2001:db8:ff::5", 2},
        {DEV_SITE_OPEN | DEV_FORM_IPV6_WORD, "2001:db8:ff::5", 0},
        {DEV_SITE_OPEN | DEV_FORM_IPV6_WORD, "2001:db8:ff::5", 0},
    };
    EXPECT_EQ(sent, expected);
  }
  // A workstation restricted in its row is told to the driver by its
  // IPv6 address when flushed.
  sql("update Workstations set UsageLevel = 1 where WorkstationAddress = '2001:db8:1::7'");
  char flush[] = "H2001:db8:1::7";
  process_command_message(flush, 0);
  const std::vector<sent_address> sent = driver_records();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].code, DEV_CLIENT_RESTRICT | DEV_FORM_IPV6_WORD);
  EXPECT_EQ(sent[0].address, "2001:db8:1::7");
}

}  // namespace
