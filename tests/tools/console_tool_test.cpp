// vantrel-console end to end: the console program against a running
// `vantrel-monitor -debug` fed by a scripted driver, its effects seen in the
// store and in the driver's packets; and its command-line checks, which
// must turn a bad line away before anything reaches the monitor.
#include <gtest/gtest.h>
#include <mqueue.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "device/channel.h"
#include "support/monitor_process.h"
#include "support/running_monitor.h"
#include "support/scripted_driver.h"
#include "support/temp_install.h"

namespace {

using json = nlohmann::json;

std::string console_binary() { return std::string(VANTREL_BIN_DIR) + "/vantrel-console"; }

struct console_result {
  int code = -1;
  std::string output;  // stdout and stderr together
};

console_result finish(child_process c) {
  console_result r;
  r.code = c.wait_exit(20000);
  r.output = c.output;
  return r;
}

console_result run_console(const std::vector<std::string> &args,
                           const std::vector<std::string> &env) {
  return finish(child_process::start(console_binary(), args, env));
}

// The console with its standard input read from a file (not a terminal).
console_result run_console_with_input(const temp_install &t, const std::string &input,
                                      const std::vector<std::string> &args) {
  const std::string file = t.root + "/console-input";
  write_whole_file(file, input);
  std::vector<std::string> sh_args = {"-c", "exec \"$0\" \"$@\" < \"$CONSOLE_INPUT\"",
                                      console_binary()};
  sh_args.insert(sh_args.end(), args.begin(), args.end());
  std::vector<std::string> env = t.env();
  env.push_back("CONSOLE_INPUT=" + file);
  return finish(child_process::start("/bin/sh", sh_args, env));
}

std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

// The JSON objects among the lines; the other lines are left out.
std::vector<json> json_lines(const std::string &text) {
  std::vector<json> out;
  for (const std::string &line : lines_of(text))
    if (!line.empty() && line[0] == '{') out.push_back(json::parse(line));
  return out;
}

bool has(const std::string &text, const std::string &part) {
  return text.find(part) != std::string::npos;
}

bool queue_exists(const temp_install &t) {
  mqd_t q = mq_open(("/" + t.mq_prefix + "KWMONCMDQ").c_str(), O_RDONLY | O_NONBLOCK);
  if (q == static_cast<mqd_t>(-1)) return false;
  mq_close(q);
  return true;
}

// ---- The command line, with no monitor anywhere.

TEST(console_command_line, HelpListsEveryCommandWithItsArgumentsAndTheOptions) {
  temp_install t(false);
  const char *const expected[] = {
      "watch",         "block ADDR",          "open ADDR",           "nomon ADDR",
      "noauto ADDR",   "auto ADDR",           "flush-site ADDR",     "flush-client ADDR",
      "reload-params", "reload-groups",       "reload-local",        "add-word GROUP WORD",
      "del-word GROUP WORD", "list-groups",   "list-words GROUP",    "cap-query",
      "login ADDR USER", "logout ADDR",       "reload-rule RULE_ID EVENT_TYPE",
      "--json",        "--queue",             "-h, --help"};
  for (const std::vector<std::string> &args :
       {std::vector<std::string>{"--help"}, {"-h"}, {"block", "--help"}}) {
    SCOPED_TRACE(args[0]);
    const console_result r = run_console(args, t.env());
    EXPECT_EQ(r.code, 0);
    for (const char *e : expected) EXPECT_TRUE(has(r.output, std::string("  ") + e)) << e;
    EXPECT_FALSE(has(r.output, "vantrel-console:")) << r.output;  // no error line
  }
}

struct bad_line {
  std::vector<std::string> args;
  const char *reason;  // part of the error line
};

TEST(console_command_line, ABadLineExitsTwoWithItsReasonAndAUsageHint) {
  temp_install t(false);
  const std::string long_word(94, 'w');   // "6" "Adult" "\n" + 94 = 101 bytes
  const std::string queue_word(145, 'w');  // + its zero = 153 bytes
  const bad_line cases[] = {
      {{"frobnicate"}, "unknown command 'frobnicate'"},
      {{"--verbose", "list-groups"}, "unknown option '--verbose'"},
      {{"block"}, "block takes ADDR"},
      {{"block", "203.0.113.5", "203.0.113.6"}, "block takes ADDR"},
      {{"list-groups", "Adult"}, "list-groups takes no arguments"},
      {{"block", "203.0.113"}, "'203.0.113' is not a dotted IPv4 address"},
      {{"open", "203.0.113.256"}, "'203.0.113.256' is not a dotted IPv4 address"},
      {{"flush-client", "pc7.example"}, "not a dotted IPv4 address"},
      {{"logout", "203.0.113.5 "}, "not a dotted IPv4 address"},
      {{"login", "198.51.100.7"}, "login takes ADDR USER"},
      {{"login", "198.51.100.7", std::string(68, 'u')}, "longer than 67 characters"},
      {{"add-word", "Adult", "two\nlines"}, "the word may not contain a line break"},
      {{"add-word", "Ad\rult", "casino"}, "the group name may not contain a line break"},
      {{"del-word", "", "casino"}, "the group name is empty"},
      {{"list-words", "a\nb"}, "may not contain a line break"},
      {{"add-word", "Adult", long_word}, "the console pipe takes 100 at most"},
      {{"--queue", "add-word", "Adult", queue_word}, "the command queue takes 152 at most"},
      {{"reload-rule", "7"}, "reload-rule takes RULE_ID EVENT_TYPE"},
      {{"reload-rule", "seven", "0"}, "RULE_ID 'seven' is not a whole number"},
      {{"reload-rule", "7", "4294967296"}, "EVENT_TYPE '4294967296' is not a whole number"},
      {{"reload-rule", "7", "1x"}, "not a whole number"},
      // The pipe would turn these bytes 13 into the end of the message.
      {{"reload-rule", "13", "0"}, "--queue"},
      {{"login", "10.13.0.1", "fred"}, "--queue"},
      {{"--queue", "list-groups"}, "leave out --queue"},
      {{"--queue", "list-words", "Adult"}, "leave out --queue"},
      {{"--queue", "cap-query"}, "leave out --queue"},
      {{"--queue"}, "watch needs the console pipe"},
  };
  for (const bad_line &c : cases) {
    std::string trace;
    for (const std::string &a : c.args) trace += "[" + a + "] ";
    SCOPED_TRACE(trace);
    const console_result r = run_console(c.args, t.env());
    // Exit 1 would mean it went on to look for the monitor.
    EXPECT_EQ(r.code, 2) << r.output;
    const auto lines = lines_of(r.output);
    ASSERT_EQ(lines.size(), 2u) << r.output;
    EXPECT_EQ(lines[0].rfind("vantrel-console: ", 0), 0u) << lines[0];
    EXPECT_TRUE(has(lines[0], c.reason)) << lines[0];
    EXPECT_EQ(lines[1].rfind("usage: vantrel-console", 0), 0u) << lines[1];
    EXPECT_TRUE(has(lines[1], "--help")) << lines[1];
  }
  EXPECT_FALSE(queue_exists(t)) << "a refused command line reached the command queue";
}

TEST(console_command_line, WithoutAMonitorItSaysSoInOneLineAndExitsOne) {
  temp_install t(false);
  const std::string pipe = t.runtime_dir + "/pipe/KWAM40";
  for (const std::vector<std::string> &args :
       {std::vector<std::string>{}, {"watch"}, {"--json", "list-groups"},
        {"list-words", "Adult"}, {"block", "203.0.113.5"}, {"reload-rule", "1", "0"}}) {
    SCOPED_TRACE(args.empty() ? "(no command)" : args.back());
    const console_result r = run_console(args, t.env());
    EXPECT_EQ(r.code, 1);
    ASSERT_EQ(lines_of(r.output).size(), 1u) << r.output;
    EXPECT_TRUE(has(r.output, "the monitor is not running")) << r.output;
    EXPECT_TRUE(has(r.output, pipe)) << r.output;
  }
}

TEST(console_command_line, APipeThatRefusesPointsToAnotherConsoleAndTheQueue) {
  temp_install t(false);
  // A socket file nobody listens on: what a console finds while another
  // one holds the pipe.
  const std::string pipe = t.runtime_dir + "/pipe/KWAM40";
  int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, pipe.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
  close(fd);

  const console_result r = run_console({"list-groups"}, t.env());
  EXPECT_EQ(r.code, 1);
  ASSERT_EQ(lines_of(r.output).size(), 1u) << r.output;
  EXPECT_TRUE(has(r.output, "another console")) << r.output;
  EXPECT_TRUE(has(r.output, "--queue")) << r.output;
}

// ---- Against the running monitor.

class console_tool : public running_monitor_test {
 protected:
  console_result console(const std::vector<std::string> &args) {
    return run_console(args, t.env());
  }

  // How often err.log holds text.
  size_t log_count(const std::string &text) {
    const std::string log = t.read_file("err.log");
    size_t n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }

  // A console that stays: started, and taken by the monitor.
  std::unique_ptr<child_process> start_watch(const std::vector<std::string> &args) {
    const size_t before = log_count("GUI Connected.");
    auto w = std::make_unique<child_process>(child_process::start(console_binary(), args, t.env()));
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (log_count("GUI Connected.") == before && std::chrono::steady_clock::now() < end) {
      mon->pump(20);
      w->pump(20);
    }
    EXPECT_GT(log_count("GUI Connected."), before) << "the monitor did not take the console";
    return w;
  }

  // A record is offered to the console only when no earlier one is still
  // on its way, so each access waits for the one before to be shown.
  void web_seen(child_process &watch, const char *client, const char *site, const char *text,
                int status = 21, const char *shown = nullptr) {
    web(client, site, text, status);
    ASSERT_TRUE(watch.wait_output(shown ? shown : text, 10000))
        << "no record for " << text << " in:\n" << watch.output;
  }
};

TEST_F(console_tool, WatchShowsInJsonEachAccessRecordedWhileItIsConnected) {
  t.sql("insert into Sites (SiteAddress, SiteName, UsageLevel) values ('203.0.113.40', 'bad', 2)");
  start();
  web("198.51.100.7", "203.0.113.5", "/before");
  settle();

  auto watch = start_watch({"--json"});
  web_seen(*watch, "198.51.100.7", "203.0.113.5", "/index.html");
  web_seen(*watch, "198.51.100.8", "203.0.113.40", "/denied.html", 17);
  watch->signal(SIGINT);
  EXPECT_EQ(watch->wait_exit(5000), 0) << "Ctrl+C is the ordinary end of watching";

  std::vector<json> records = json_lines(watch->output);
  ASSERT_EQ(records.size(), 2u) << watch->output;  // not the access made before it came
  const json &open = records[0];
  EXPECT_EQ(open["type"], "access");
  EXPECT_EQ(open["passed"], true);
  EXPECT_EQ(open["workstation"], "198.51.100.7");
  EXPECT_EQ(open["mac"], MAC);
  EXPECT_EQ(open["site"], "203.0.113.5");
  EXPECT_EQ(open["site_blocked"], false);
  EXPECT_EQ(open["text"], "HTTP:/index.html");
  EXPECT_TRUE(open["workstation_name"].is_string());
  EXPECT_TRUE(open["site_name"].is_string());
  EXPECT_TRUE(std::regex_match(open["time"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d{4})")))
      << open["time"];

  const json &denied = records[1];
  EXPECT_EQ(denied["passed"], false);
  EXPECT_EQ(denied["workstation"], "198.51.100.8");
  EXPECT_EQ(denied["site"], "203.0.113.40");
  EXPECT_EQ(denied["site_blocked"], true);
  EXPECT_EQ(denied["site_name"], "bad");
  EXPECT_EQ(denied["text"], "HTTP:/denied.html");
}

// The feed's IPv6 form, shown the same way with the RFC 5952 texts.
TEST_F(console_tool, WatchShowsIPv6AccessesByTheirTexts) {
  t.write_registry(t.default_registry("198.51.100.1") + "\"IPv6Prefixes\"=\"2001:db8:1::/48\"\r\n");
  start();
  auto watch = start_watch({"--json"});
  drv->queue_record(make_access_record6('W', 22, "2001:db8:1::7", "2001:db8:ff::5", MAC, 8080, "/a"));
  ASSERT_TRUE(watch->wait_output("HTTP::8080/a", 10000)) << watch->output;
  watch->signal(SIGINT);
  EXPECT_EQ(watch->wait_exit(5000), 0);
  std::vector<json> records = json_lines(watch->output);
  ASSERT_EQ(records.size(), 1u) << watch->output;
  EXPECT_EQ(records[0]["passed"], false);
  EXPECT_EQ(records[0]["workstation"], "2001:db8:1::7");
  EXPECT_EQ(records[0]["mac"], MAC);
  EXPECT_EQ(records[0]["site"], "2001:db8:ff::5");
}

TEST_F(console_tool, WatchInWordsEndsWithOneLineWhenTheMonitorGoes) {
  start();
  auto watch = start_watch({});
  web_seen(*watch, "198.51.100.7", "203.0.113.5", "/index.html");
  web_seen(*watch, "198.51.100.7", "203.0.113.6", "/x\x1b[2J", 17, "/x\\x1b[2J");
  stop();
  EXPECT_EQ(watch->wait_exit(5000), 1);

  const auto lines = lines_of(watch->output);
  ASSERT_EQ(lines.size(), 3u) << watch->output;
  EXPECT_TRUE(std::regex_match(
      lines[0], std::regex(R"(\d\d:\d\d:\d\d passed +198\.51\.100\.7 00a0c9112233 \S+ -> )"
                           R"(203\.0\.113\.5 \[site open\] \S+: HTTP:/index\.html)")))
      << lines[0];
  EXPECT_TRUE(has(lines[1], " BLOCKED ")) << lines[1];
  // A control character from the traffic never reaches the terminal.
  EXPECT_TRUE(has(lines[1], "HTTP:/x\\x1b[2J")) << lines[1];
  EXPECT_EQ(watch->output.find('\x1b'), std::string::npos);
  EXPECT_TRUE(has(lines[2], "the monitor closed the console pipe")) << lines[2];
}

TEST_F(console_tool, BlockThroughThePipeAndThroughTheQueueBlocksTheSite) {
  // Dated today: the start-up's trim removes sites without recent use.
  t.sql("insert into Sites (SiteAddress, SiteName, UsageLevel, DateInt) values "
        "('203.0.113.31', 'one', 1, strftime('%Y%m%d', 'now', 'localtime')), "
        "('203.0.113.32', 'two', 1, strftime('%Y%m%d', 'now', 'localtime'))");
  start();
  struct route_case {
    std::vector<std::string> args;
    const char *site;
    const char *said;
  };
  // The pipe's case gives the address with leading zeros: the monitor
  // finds sites by the plain dotted text.
  const route_case cases[] = {
      {{"block", "203.0.113.031"}, "203.0.113.31", "block: taken by the monitor"},
      {{"--queue", "block", "203.0.113.32"}, "203.0.113.32", "block: queued for the monitor"},
  };
  for (const route_case &c : cases) {
    SCOPED_TRACE(c.site);
    const console_result r = console(c.args);
    EXPECT_EQ(r.code, 0) << r.output;
    EXPECT_TRUE(has(r.output, c.said)) << r.output;
    EXPECT_TRUE(wait_value(std::string("select UsageLevel from Sites where SiteAddress = '") +
                               c.site + "'",
                           2));
    EXPECT_TRUE(drv->wait_for(
        [&](const driver_packet &p) {
          return is_address_code(DEV_SITE_BLOCK)(p) && address_ip(p) == c.site;
        },
        5000))
        << "the driver was not told";
  }
  EXPECT_EQ(q("select count(*) from Sites"), 2) << "a block made a row of its own";
}

TEST_F(console_tool, AnAddedWordIsListedAndARemovedOneIsNot) {
  t.sql("insert into KeyWords (KeyWordGroup, KeyWord) values ('Other', 'index')");
  start();
  // The longest word the pipe takes: "6" "Adult" "\n" and 93 letters.
  const std::string longest(93, 'l');
  for (const std::string &word : {std::string("casino"), longest}) {
    const console_result r = console({"add-word", "Adult", word});
    ASSERT_EQ(r.code, 0) << r.output;
  }
  EXPECT_EQ(q("select count(*) from KeyWords where KeyWordGroup = 'Adult' and KeyWord = '" +
              longest + "'"),
            1);

  console_result words = console({"list-words", "Adult"});
  EXPECT_EQ(words.code, 0) << words.output;
  EXPECT_TRUE(has("\n" + words.output, "\ncasino\n")) << words.output;

  console_result groups = console({"--json", "list-groups"});
  EXPECT_EQ(groups.code, 0) << groups.output;
  auto g = json_lines(groups.output);
  ASSERT_EQ(g.size(), 1u) << groups.output;
  EXPECT_EQ(g[0], json::parse(R"({"type":"groups","groups":["Adult","Other"]})"));

  ASSERT_EQ(console({"del-word", "Adult", "casino"}).code, 0);
  words = console({"--json", "list-words", "Adult"});
  EXPECT_EQ(words.code, 0) << words.output;
  auto w = json_lines(words.output);
  ASSERT_EQ(w.size(), 1u) << words.output;
  EXPECT_EQ(w[0]["type"], "words");
  EXPECT_EQ(w[0]["group"], "Adult");
  ASSERT_EQ(w[0]["words"].size(), 1u) << w[0];
  EXPECT_EQ(w[0]["words"][0].get<std::string>().rfind("lll", 0), 0u) << w[0];

  // A group without words is an empty list, not a failure.
  words = console({"--json", "list-words", "Nothing"});
  EXPECT_EQ(words.code, 0) << words.output;
  EXPECT_EQ(json_lines(words.output).at(0),
            json::parse(R"({"type":"words","group":"Nothing","words":[]})"));
}

TEST_F(console_tool, CapabilityQueryTakesThePasswordFromStandardInputOnly) {
  t.sql("INSERT INTO Users (Name, Password, CapabilityCode) VALUES ('admin','S3cret',7)");
  start();
  struct cap_case {
    std::string input;
    std::vector<std::string> args;
    std::string said;
  };
  const cap_case cases[] = {
      {"S3cret\n", {"cap-query"}, "capability: 7"},
      {"S3cret\r\n", {"--json", "cap-query"}, R"({"type":"capability","code":7})"},
      {"Wrong-Pa55\n", {"cap-query"}, "no such user"},
      {"Wrong-Pa55", {"--json", "cap-query"}, R"({"type":"capability","code":-2})"},
  };
  std::string everything;
  for (const cap_case &c : cases) {
    SCOPED_TRACE(c.said);
    const console_result r = run_console_with_input(t, c.input, c.args);
    EXPECT_EQ(r.code, 0) << r.output;
    EXPECT_EQ(r.output, c.said + "\n");
    everything += r.output;
  }
  const console_result empty = run_console_with_input(t, "\n", {"cap-query"});
  EXPECT_EQ(empty.code, 2) << empty.output;
  EXPECT_TRUE(has(empty.output, "the password is empty")) << empty.output;

  settle();
  for (const char *secret : {"S3cret", "Wrong-Pa55"}) {
    EXPECT_FALSE(has(everything, secret));
    EXPECT_FALSE(has(t.read_file("err.log"), secret)) << "in err.log: " << secret;
    EXPECT_FALSE(has(mon->output, secret)) << "in the monitor's output: " << secret;
  }
}

// A login through the console names the user at the workstation: the
// user's accesses count for the user until the logout.
TEST_F(console_tool, LoginAndLogoutNameTheWorkstationTheUserSitsAt) {
  t.sql("INSERT INTO Users (UserId, Name, Password) VALUES (5, 'fred', 'fred')");
  start();
  console_result r = console({"login", "198.51.100.7", "fred"});
  ASSERT_EQ(r.code, 0) << r.output;
  // A first login makes the user's statistics row.
  ASSERT_TRUE(wait_value("select count(*) from Userstat where UserId = 5", 1)) << r.output;
  web("198.51.100.7", "203.0.113.5", "/as-fred");
  web("198.51.100.9", "203.0.113.5", "/someone-else");
  settle();
  EXPECT_EQ(q("select Hits from Userstat where UserId = 5"), 1);

  r = console({"--queue", "logout", "198.51.100.7"});
  ASSERT_EQ(r.code, 0) << r.output;
  ASSERT_TRUE(mon->wait_output("USER LOGOUT", 10000)) << "the logout was not taken";
  web("198.51.100.7", "203.0.113.5", "/after-logout");
  settle();
  EXPECT_EQ(q("select Hits from Userstat where UserId = 5"), 1);
}

TEST_F(console_tool, WhileOneConsoleWatchesASecondIsTurnedAwayButTheQueueServes) {
  // Dated today: the start-up's trim removes sites without recent use.
  t.sql("insert into Sites (SiteAddress, SiteName, UsageLevel, DateInt) values ('203.0.113.31', "
        "'one', 1, strftime('%Y%m%d', 'now', 'localtime'))");
  start();
  auto watch = start_watch({"--json"});
  const console_result second = console({"list-groups"});
  EXPECT_EQ(second.code, 1);
  ASSERT_EQ(lines_of(second.output).size(), 1u) << second.output;
  EXPECT_TRUE(has(second.output, "another console")) << second.output;
  EXPECT_TRUE(has(second.output, "--queue")) << second.output;

  EXPECT_EQ(console({"--queue", "block", "203.0.113.31"}).code, 0);
  EXPECT_TRUE(wait_value("select UsageLevel from Sites where SiteAddress = '203.0.113.31'", 2));
  web_seen(*watch, "198.51.100.7", "203.0.113.31", "/still-watching", 17);
}

// Consoles that connect at the same moment all get in line before the
// monitor takes one; it then stops listening, which throws the others'
// connections away just as a refusal would. They are told the pipe is
// busy, never that their account is refused, whatever they asked for.
TEST_F(console_tool, ConsolesConnectingTogetherAreToldThePipeIsBusy) {
  start();
  for (const std::vector<std::string> &args :
       {std::vector<std::string>{"--json", "watch"}, {"list-groups"}, {"reload-params"}}) {
    SCOPED_TRACE(args.back());
    // Started together, within one pass of the monitor's loop.
    std::vector<std::unique_ptr<child_process>> consoles;
    for (int i = 0; i < 3; ++i)
      consoles.push_back(
          std::make_unique<child_process>(child_process::start(console_binary(), args, t.env())));
    int busy = 0, done = 0;
    for (auto &c : consoles) {
      const bool watching = args.back() == "watch";
      // A watch that got the pipe goes on until it is stopped.
      if (watching && !c->wait_output("vantrel-console:", 6000)) {
        ++done;
        continue;
      }
      const int code = c->wait_exit(20000);
      EXPECT_FALSE(has(c->output, "ConsoleAccounts")) << c->output;
      // Dropped from the line ("the console pipe is busy"), or refused at
      // the connect while another holds the pipe.
      if (code == 1 && has(c->output, "another console")) {
        ++busy;
        EXPECT_TRUE(has(c->output, "--queue")) << c->output;
        EXPECT_EQ(lines_of(c->output).size(), 1u) << c->output;
      } else {
        EXPECT_EQ(code, 0) << c->output;
        ++done;
      }
    }
    // One holds the pipe at a time; the others each took their turn after
    // it or were told to wait for it.
    EXPECT_GE(done, 1);
    EXPECT_EQ(busy + done, 3);
    consoles.clear();  // a watch still running is stopped
    // The monitor makes the pipe anew for the next round.
    const console_result next = console({"reload-params"});
    EXPECT_EQ(next.code, 0) << next.output;
  }
}

TEST_F(console_tool, AnAccountTheMonitorRefusesIsToldSo) {
  t.write_registry(t.default_registry("198.51.100.1") +
                   "\r\n[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Vantrel "
                   "Monitor\\Parameters]\r\n\"ConsoleAccounts\"=\"nobody\"\r\n");
  // Dated today: the start-up's trim removes sites without recent use.
  t.sql("insert into Sites (SiteAddress, SiteName, UsageLevel, DateInt) values ('203.0.113.31', "
        "'one', 1, strftime('%Y%m%d', 'now', 'localtime'))");
  start();
  for (const std::vector<std::string> &args :
       {std::vector<std::string>{"list-groups"}, {"block", "203.0.113.31"}, {"watch"}}) {
    SCOPED_TRACE(args[0]);
    const console_result r = console(args);
    EXPECT_EQ(r.code, 1) << r.output;
    ASSERT_EQ(lines_of(r.output).size(), 1u) << r.output;
    EXPECT_TRUE(has(r.output, "the monitor refused this account")) << r.output;
  }
  settle();
  EXPECT_EQ(q("select UsageLevel from Sites where SiteAddress = '203.0.113.31'"), 1);
}

}  // namespace
