// vantrel-console's address arguments with IPv6 texts: each form of an
// address goes out as the store's text (what the command queue receives
// is checked, no monitor running); texts that are no address, and IPv6
// addresses where the message has room for IPv4 only, are turned away
// before anything is sent.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <mqueue.h>

#include <string>
#include <vector>

#include "support/monitor_process.h"
#include "support/temp_install.h"

namespace {

std::string console_binary() { return std::string(VANTREL_BIN_DIR) + "/vantrel-console"; }

bool has(const std::string &text, const std::string &part) {
  return text.find(part) != std::string::npos;
}

TEST(console_ipv6, EveryFormOfAnAddressIsSentAsTheStoresText) {
  temp_install t(false);
  struct sent_case {
    const char *command;
    const char *text;
    std::string message;  // as the queue holds it
  };
  const sent_case cases[] = {
      {"block", "2001:db8::5", std::string("72001:db8::5") + '\0'},
      {"block", "2001:DB8:0:0:0:0:0:5", std::string("72001:db8::5") + '\0'},
      {"open", "2001:0db8::0:5", std::string("82001:db8::5") + '\0'},
      {"nomon", "2001:db8::0.0.0.5", std::string("C2001:db8::5") + '\0'},
      {"noauto", "2001:db8:0:0:1:0:0:1", std::string("E2001:db8::1:0:0:1") + '\0'},
      {"auto", "FD00::1", std::string("Ffd00::1") + '\0'},
      {"flush-site", "2001:db8:1::", std::string("G2001:db8:1::") + '\0'},
      {"flush-client", "::ffff:198.51.100.7", std::string("H198.51.100.7") + '\0'},
      // IPv4 as it always was.
      {"block", "203.000.113.005", std::string("7203.0.113.5") + '\0'},
      {"flush-client", "198.51.100.7", std::string("H198.51.100.7") + '\0'},
  };
  for (const sent_case &c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.text);
    child_process p =
        child_process::start(console_binary(), {"--queue", c.command, c.text}, t.env());
    ASSERT_EQ(p.wait_exit(20000), 0) << p.output;
    const std::vector<std::string> queued = take_queue(t);
    ASSERT_EQ(queued.size(), 1u) << p.output;
    EXPECT_EQ(queued[0], c.message);
  }
}

TEST(console_ipv6, TextsThatAreNoAddressOrNoIPv4OneWhereOneIsNeededAreTurnedAway) {
  temp_install t(false);
  struct bad_case {
    std::vector<std::string> args;
    const char *reason;
  };
  const bad_case cases[] = {
      {{"block", "2001:db8::5%eth0"},
       "'2001:db8::5%eth0' is not a dotted IPv4 address or an IPv6 address (such as "
       "203.0.113.5 or 2001:db8::5): a zone (from the %) names an interface"},
      {{"open", "[2001:db8::5]"}, "or an IPv6 address (such as 203.0.113.5 or 2001:db8::5): "
                                  "leave out the brackets"},
      {{"nomon", "2001:db8::/32"}, "2001:db8::5): a prefix length makes it a network"},
      {{"flush-client", "2001:db8:::7"}, "is not a dotted IPv4 address or an IPv6 address"},
      {{"flush-site", "1:2:3:4:5:6:7:8:9"}, "is not a dotted IPv4 address or an IPv6 address"},
      // The login messages carry four address bytes.
      {{"login", "2001:db8::7", "fred"},
       "'2001:db8::7' is an IPv6 address; login and logout take a dotted IPv4 address"},
      {{"logout", "2001:DB8::7"}, "is an IPv6 address; login and logout take a dotted IPv4"},
      {{"logout", "2001:db8::7%1"}, "'2001:db8::7%1' is not a dotted IPv4 address"},
  };
  for (const bad_case &c : cases) {
    std::string trace;
    for (const std::string &a : c.args) trace += "[" + a + "] ";
    SCOPED_TRACE(trace);
    for (const bool queue : {false, true}) {
      std::vector<std::string> args = c.args;
      if (queue) args.insert(args.begin(), "--queue");
      child_process p = child_process::start(console_binary(), args, t.env());
      EXPECT_EQ(p.wait_exit(20000), 2) << p.output;
      EXPECT_TRUE(has(p.output, c.reason)) << p.output;
    }
  }
  EXPECT_TRUE(take_queue(t).empty());
}

}  // namespace
