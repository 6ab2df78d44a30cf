// The console link end to end: a running `vantrel-monitor -debug` with a
// scripted driver, a real console on the pipe and the real command queue.
// Every command has its effect in the store, in the caches (seen through a
// later access) and in the driver's packets, from both sources; queries
// are answered over the pipe; the real-time record of an access is checked
// byte for byte; one console at a time, and only the accounts named.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <thread>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "console/commands.h"
#include "platform/msgqueue.h"
#include "proto/console_records.h"
#include "proto/device_records.h"
#include "support/console_client.h"
#include "support/running_monitor.h"

namespace {

enum source { PIPE, QUEUE };
const char *name_of(source s) { return s == PIPE ? "pipe" : "queue"; }

long long today() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return (local.tm_year + 1900) * 10000LL + (local.tm_mon + 1) * 100 + local.tm_mday;
}

class console_link : public running_monitor_test {
 protected:
  console_client cli;

  void SetUp() override {
    // The queue's name prefix, for msg_write from here; a queue of an
    // earlier test stays open under its plain name until closed.
    msg_close(COMMAND_QUEUE);
    t.apply_env();
    running_monitor_test::SetUp();
  }

  void TearDown() override {
    cli.close_link();
    running_monitor_test::TearDown();
  }

  void connect_console() {
    ASSERT_TRUE(cli.connect_within(t.runtime_dir)) << "no console pipe";
    ASSERT_TRUE(wait_log("GUI Connected.")) << "the console was not taken";
  }

  // Until err.log holds text `times` times.
  bool wait_log(const std::string &text, int timeout_ms = 10000, size_t times = 1) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      const std::string log = t.read_file("err.log");
      size_t n = 0;
      for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
      if (n >= times) return true;
      if (std::chrono::steady_clock::now() > end) return false;
      mon->pump(20);
    }
  }

  void send(source s, char type, const std::string &text) {
    if (s == PIPE) {
      ASSERT_TRUE(cli.send_text(type, text));
    } else {
      std::string message(1, type);
      message += text;
      ASSERT_TRUE(msg_write(COMMAND_QUEUE, message.c_str(), message.size() + 1));
    }
  }

  std::string site_query(const char *column, const std::string &site) {
    return std::string("select ") + column + " from Sites where SiteAddress = '" + site + "'";
  }
  std::string group_query(const std::string &site) {
    return "select GroupId from GroupXRef where GroupType = 2 and AddressId = (select SiteId "
           "from Sites where SiteAddress = '" + site + "')";
  }
  long long xref_of(const std::string &site) {
    return q("select count(*) from XRef x join Sites s on s.SiteId = x.SiteId where "
             "s.SiteAddress = '" + site + "'");
  }

  size_t packets(uint16_t code, const std::string &address, uint16_t value) {
    size_t n = 0;
    for (const driver_packet &p : drv->packets())
      if (is_address(p) && address_code(p) == code && address_ip(p) == address &&
          address_value(p) == value)
        ++n;
    return n;
  }
  bool wait_packets(uint16_t code, const std::string &address, uint16_t value, size_t n,
                    int timeout_ms = 5000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      if (packets(code, address, value) >= n) return true;
      if (std::chrono::steady_clock::now() > end) return false;
      mon->pump(20);
    }
  }
};

TEST_F(console_link, SitePolicyCommandsFromBothSources) {
  start();
  connect_console();
  for (source s : {PIPE, QUEUE}) {
    SCOPED_TRACE(name_of(s));
    const std::string site = s == PIPE ? "203.0.113.11" : "203.0.113.12";
    web("198.51.100.7", site, "/first");
    settle();
    ASSERT_EQ(q(group_query(site)), 5);

    send(s, '7', site);
    EXPECT_TRUE(wait_value(site_query("UsageLevel", site), 2));
    EXPECT_EQ(q(site_query("BlockedDate", site)), today());
    EXPECT_EQ(q(group_query(site)), 6);
    // From the edit and from the flush after it.
    EXPECT_TRUE(wait_packets(DEV_SITE_BLOCK, site, 2, 2));

    send(s, '8', site);
    EXPECT_TRUE(wait_value(site_query("UsageLevel", site), 1));
    EXPECT_EQ(q(site_query("BlockedDate", site)), 0);
    EXPECT_EQ(q(group_query(site)), 5);
    EXPECT_TRUE(wait_packets(DEV_SITE_OPEN, site, 0, 2));

    send(s, 'C', site);
    EXPECT_TRUE(wait_value(site_query("MonitorLevel", site), 0));
    EXPECT_EQ(q(group_query(site)), 7);
    EXPECT_TRUE(wait_packets(DEV_SITE_OPEN, site, 0, 3));
    // The cached entry is not monitored any more: the next access leaves
    // no trace.
    const long long before = xref_of(site);
    web("198.51.100.7", site, "/after-nomon");
    settle();
    EXPECT_EQ(xref_of(site), before);
  }
}

// No automatic blocking for a site, then automatic blocking again: seen
// through accesses that hold a listed word.
TEST_F(console_link, AutomaticBlockingOffAndOnAgain) {
  t.sql("insert into Parameter (Parameter, Value) values ('AUTOBLOCK', 'Adult');"
        "insert into KeyWords (KeyWordGroup, KeyWord) values ('Adult', 'casino')");
  start();
  connect_console();
  for (source s : {PIPE, QUEUE}) {
    SCOPED_TRACE(name_of(s));
    const std::string site = s == PIPE ? "203.0.113.21" : "203.0.113.22";
    web("198.51.100.7", site, "/harmless");
    settle();
    send(s, 'E', site);
    EXPECT_TRUE(wait_value(site_query("UsageLevel", site), 0));
    web("198.51.100.7", site, "/casino");
    settle();
    EXPECT_EQ(q(site_query("UsageLevel", site)), 0) << "blocked although exempt";
    EXPECT_EQ(packets(DEV_SITE_BLOCK, site, 2), 0u);

    send(s, 'F', site);
    settle();
    settle();  // a queue message is read once a pass: give it one
    web("198.51.100.7", site, "/casino-again");
    settle();
    EXPECT_EQ(q(site_query("UsageLevel", site)), 3);
    EXPECT_TRUE(wait_packets(DEV_SITE_BLOCK, site, 2, 1));
  }
}

TEST_F(console_link, FlushesReadTheRowAgainAndTellTheDriver) {
  start();
  connect_console();
  for (source s : {PIPE, QUEUE}) {
    SCOPED_TRACE(name_of(s));
    const std::string site = s == PIPE ? "203.0.113.31" : "203.0.113.32";
    const std::string ws = s == PIPE ? "198.51.100.31" : "198.51.100.32";
    web(ws, site, "/x");
    settle();
    t.sql("update Sites set UsageLevel = 2 where SiteAddress = '" + site +
          "'; update Workstations set UsageLevel = 1, Forcelog = 1 where WorkstationAddress = '" +
          ws + "'");
    send(s, 'G', site);
    send(s, 'H', ws);
    EXPECT_TRUE(wait_packets(DEV_SITE_BLOCK, site, 2, 1));
    EXPECT_TRUE(wait_packets(DEV_CLIENT_RESTRICT, ws, 3, 1));
    // A flush of a site without a row makes its entry and opens it.
    const std::string unknown = s == PIPE ? "203.0.113.33" : "203.0.113.34";
    send(s, 'G', unknown);
    EXPECT_TRUE(wait_packets(DEV_SITE_OPEN, unknown, 0, 1));
  }
}

TEST_F(console_link, ReloadsOfSettingsAndMasks) {
  start();
  connect_console();
  struct reload {
    source from;
    char local, groups;
    const char *outsider;  // a workstation outside the local network at first
    const char *grouped;   // a new workstation of a control group added later
  };
  const reload reloads[] = {{PIPE, 'f', 'd', "203.0.113.77", "198.51.100.55"},
                            {QUEUE, 'g', 'e', "203.0.113.78", "198.51.100.65"}};
  for (const reload &r : reloads) {
    SCOPED_TRACE(name_of(r.from));
    web(r.outsider, "203.0.113.5", "/outside");
    settle();
    EXPECT_EQ(q(std::string("select count(*) from Workstations where WorkstationAddress = '") +
                r.outsider + "'"),
              0);
    const std::string octet = std::string(r.outsider).substr(std::string(r.outsider).rfind('.') + 1);
    t.sql("insert into IPLicMask (Mask) values ('203.000.113.0" + octet + "')");
    send(r.from, r.local, "");
    const std::string grouped = r.grouped;
    t.sql("insert into GroupMask (GroupMask, GroupId, GroupType, Control) values ('198.051.100.0" +
          grouped.substr(grouped.rfind('.') + 1) + "', 3, 1, 3)");
    send(r.from, r.groups, "");
    settle();
    settle();
    web(r.outsider, "203.0.113.5", "/inside-now");
    web(r.grouped, "203.0.113.5", "/grouped");
    settle();
    EXPECT_EQ(q(std::string("select count(*) from Workstations where WorkstationAddress = '") +
                r.outsider + "'"),
              1);
    // Control group 3: restricted and not monitored.
    EXPECT_EQ(q("select UsageLevel * 10 + MonitorLevel from Workstations where "
                "WorkstationAddress = '" + grouped + "'"),
              10);
  }

  // The settings: a keyword group named after start-up blocks once read.
  t.sql("insert into Parameter (Parameter, Value) values ('AUTOBLOCK', 'Late');"
        "insert into KeyWords (KeyWordGroup, KeyWord) values ('Late', 'poker')");
  send(QUEUE, 'I', "");
  settle();
  settle();
  web("198.51.100.7", "203.0.113.41", "/poker");
  settle();
  EXPECT_EQ(q(site_query("UsageLevel", "203.0.113.41")), 3);
}

TEST_F(console_link, DictionaryEditsAndTheirReplies) {
  start();
  connect_console();
  send(PIPE, '6', "adult\ncasino");
  send(QUEUE, '6', "\n\nadult\n\npoker");  // runs of newlines are one separator
  send(QUEUE, '6', "adult");               // no keyword: ignored
  settle();
  settle();
  EXPECT_EQ(q("select count(*) from KeyWords where KeyWordGroup = 'adult'"), 2);

  send(PIPE, '4', "adult");
  EXPECT_EQ(as_text(cli.next_reply(5000)), std::string("4adult\ncasino\npoker\n") + '\0');
  send(QUEUE, '5', "adult\ncasino");
  settle();
  settle();
  send(PIPE, '4', "adult\r");  // the pipe's text ends at its carriage return
  EXPECT_EQ(as_text(cli.next_reply(5000)), std::string("4adult\npoker\n") + '\0');
  send(PIPE, '3', "");
  EXPECT_EQ(as_text(cli.next_reply(5000)), std::string("3\nadult\n") + '\0');
  send(PIPE, '4', "nowords");
  EXPECT_EQ(as_text(cli.next_reply(5000)), std::string("4nowords\n") + '\0');

  // A query from the queue is not answered: nothing but its type line.
  send(QUEUE, '3', "");
  settle();
  settle();
  EXPECT_TRUE(cli.next_reply(1000).empty());
  EXPECT_NE(mon->output.find("MSG TYPE :51\n"), std::string::npos);
}

// A list longer than the out buffer is cut at its last whole line, and
// the cut is logged.
TEST_F(console_link, ALongReplyIsCutAtItsLastWholeLine) {
  std::string rows;
  for (int i = 0; i < 150; ++i)
    rows += std::string(rows.empty() ? "" : ",") + "('big', 'word" + std::to_string(10000 + i) + "')";
  t.sql("insert into KeyWords (KeyWordGroup, KeyWord) values " + rows);
  start();
  connect_console();
  send(PIPE, '4', "big");
  const std::string reply = as_text(cli.next_reply(5000));
  ASSERT_FALSE(reply.empty());
  EXPECT_LE(reply.size(), 1000u);
  EXPECT_EQ(reply.substr(0, 4), "4big");
  EXPECT_EQ(reply.substr(reply.size() - 2), std::string("\n") + '\0');
  // Whole words only: "4big\n", 99 of "wordNNNNN\n" and the zero.
  EXPECT_EQ(reply.size(), 5 + 99 * 10 + 1u);
  EXPECT_NE(t.read_file("err.log").find("Dictionary list cut at"), std::string::npos);
}

TEST_F(console_link, CapabilityQueryNeverShowsThePassword) {
  t.sql("insert into Users (Name, Password, CapabilityCode) values ('admin', 'S3cret-pw', 7)");
  start();
  connect_console();
  send(PIPE, '=', "S3cret-pw");
  EXPECT_EQ(as_text(cli.next_reply(5000)), std::string(">7") + '\0');
  send(PIPE, '=', "unknown-pw");
  EXPECT_EQ(as_text(cli.next_reply(5000)), std::string(">-2") + '\0');
  send(QUEUE, '=', "S3cret-pw");
  settle();
  settle();
  EXPECT_TRUE(cli.next_reply(500).empty());
  mon->pump(200);
  EXPECT_EQ(mon->output.find("S3cret"), std::string::npos);
  EXPECT_EQ(mon->output.find("unknown-pw"), std::string::npos);
  EXPECT_EQ(t.read_file("err.log").find("S3cret"), std::string::npos);
}

// One rule reloaded on command: a new rule is loaded, from either source,
// and a rule removed from the table is dropped.
TEST_F(console_link, ReloadRuleLoadsOneRule) {
  start();
  connect_console();
  t.sql("insert into RULES (RuleID, UserId, EventType, ObjType, ObjID, Freq, Thresh, Descript) "
        "values (41, 0, 2, 3, 0, 0, 1, 'from the pipe'), (42, 0, 2, 3, 0, 0, 1, 'from the queue')");
  auto reload = [](int rule, int event_type) {
    uint8_t m[12];
    encode_reload_rule(m, sizeof m, rule, event_type);
    return std::vector<uint8_t>(m, m + sizeof m);
  };
  ASSERT_TRUE(cli.send_message(reload(41, 0)));
  const std::vector<uint8_t> q42 = reload(42, 2);
  ASSERT_TRUE(msg_write(COMMAND_QUEUE, reinterpret_cast<const char *>(q42.data()), q42.size()));
  EXPECT_TRUE(wait_log("Loading Rule 41): from the pipe"));
  EXPECT_TRUE(wait_log("Loading Rule 42): from the queue"));
  // Both fire at the next access: each books its Event row.
  web("198.51.100.7", "203.0.113.5", "/fires");
  settle();
  EXPECT_TRUE(wait_value("select count(distinct RuleID) from Event where RuleID in (41, 42)", 2));

  t.sql("delete from RULES where RuleID = 41");
  ASSERT_TRUE(cli.send_message(reload(41, 2)));
  EXPECT_TRUE(wait_log("Delete Rule: 41) from the pipe"));
}

// Garbage, unknown types, missing fields: ignored, and the link and the
// queue go on serving.
TEST_F(console_link, BadMessagesAreIgnored) {
  start();
  connect_console();
  const std::vector<std::vector<uint8_t>> junk = {
      {0x00}, {0xff, 0x01, 0x02}, {'4'}, {'5', '\n', '\n'}, {200}, {230, 1}, {'Z', 'q'}};
  for (const auto &m : junk) {
    ASSERT_TRUE(cli.send_message(m));
    std::string message(m.begin(), m.end());
    msg_write(COMMAND_QUEUE, message.data(), message.size());
  }
  std::string big(400, 'x');
  big[0] = '7';
  msg_write(COMMAND_QUEUE, big.data(), big.size());  // longer than a command: dropped
  settle();
  settle();
  send(PIPE, '3', "");
  EXPECT_EQ(as_text(cli.next_reply(5000)), std::string("3\n") + '\0');
  EXPECT_EQ(q("select count(*) from Sites where SiteAddress like 'xx%'"), 0);
}

TEST_F(console_link, RealTimeRecordByteForByte) {
  t.sql("insert into Sites (SiteAddress, SiteName, UsageLevel) values ('203.0.113.60', "
        "'blocked.example', 2)");
  start();
  connect_console();
  struct expected {
    const char *site;
    int status;
    uint8_t verdict;      // byte 1
    uint32_t site_state;  // bytes 28-31
    std::string site_name;
  };
  const expected cases[] = {
      {"203.0.113.5", 21, 'O', 79, "203.0.113.5"},
      {"203.0.113.5", 17, 'B', 79, "203.0.113.5"},
      {"203.0.113.60", 19, 'B', 66, "blocked.example"},  // flags exactly 8
  };
  for (const expected &e : cases) {
    SCOPED_TRACE(std::string(e.site) + " " + std::to_string(e.status));
    web("198.51.100.7", e.site, "/rt/page", e.status);
    const std::vector<uint8_t> r = cli.next_record(5000);
    const std::string text = "198.51.100.7\n" + e.site_name + "\nHTTP:/rt/page";
    ASSERT_EQ(r.size(), 36 + text.size());
    std::vector<uint8_t> want(36 + text.size(), 0);
    want[0] = '2';
    want[1] = e.verdict;
    const uint8_t ws[4] = {198, 51, 100, 7};
    std::memcpy(&want[2], ws, 4);
    const uint8_t mac[6] = {0x00, 0xa0, 0xc9, 0x11, 0x22, 0x33};
    std::memcpy(&want[6], mac, 6);
    want[12] = 66;
    const auto site = ip_bytes(e.site);
    std::memcpy(&want[16], site.data(), 4);
    want[28] = static_cast<uint8_t>(e.site_state);
    std::memcpy(&want[32], text.data(), text.size());
    EXPECT_EQ(hex_bytes(r), hex_bytes(want));
    // The monitor counts its write done at its next wait; an access it
    // takes before then finds the write in flight and drops its record.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
}

TEST_F(console_link, OneConsoleAtATimeAndANewOneAfterIt) {
  start();
  connect_console();
  console_client second;
  EXPECT_FALSE(second.connect_to(t.runtime_dir)) << "a second console connected";

  cli.close_link();
  ASSERT_TRUE(wait_log("GUI Shutdown."));
  ASSERT_TRUE(second.connect_within(t.runtime_dir));
  ASSERT_TRUE(wait_log("GUI Connected.", 5000, 2));
  web("198.51.100.7", "203.0.113.5", "/for-the-second");
  const std::vector<uint8_t> r = second.next_record(5000);
  ASSERT_FALSE(r.empty());
  EXPECT_NE(as_text(r).find("HTTP:/for-the-second"), std::string::npos);
  const std::string log = t.read_file("err.log");
  EXPECT_NE(log.find("GUI Shutdown."), std::string::npos);
  EXPECT_LT(log.find("GUI Shutdown."), log.rfind("CreateNamedPipe."));
}

TEST_F(console_link, AnAccountNotNamedIsRefused) {
  t.write_registry(t.default_registry("198.51.100.1") +
                   "\r\n[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Vantrel "
                   "Monitor\\Parameters]\r\n\"ConsoleAccounts\"=\"nobody\"\r\n");
  start();
  ASSERT_TRUE(cli.connect_within(t.runtime_dir));
  bool eof = false;
  for (int i = 0; i < 50 && !eof; ++i) cli.next(100, &eof);
  EXPECT_TRUE(eof) << "root was not refused";
  web("198.51.100.7", "203.0.113.5", "/unseen");
  settle();
  EXPECT_EQ(t.read_file("err.log").find("GUI Connected."), std::string::npos);
}

}  // namespace
