// vantrel-admin's command line: a bad argument is named in one line with
// what it should be, exit 2, before the store is even opened; the help
// lists every command.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "admin_test_stores.h"
#include "support/monitor_process.h"
#include "support/temp_install.h"

namespace {

struct bad_line {
  std::vector<std::string> args;
  const char *reason;  // part of the one line
};

TEST(admin_command_line, ABadArgumentIsNamedInOneLineAndNothingIsOpened) {
  temp_install t;
  const std::string before = read_whole_file(t.db_path);
  const bad_line cases[] = {
      {{"frobnicate"}, "unknown command 'frobnicate'"},
      {{"user"}, "user needs a command"},
      {{"user", "frob"}, "user has no command 'frob'"},
      {{"user", "add"}, "takes NAME"},
      {{"user", "add", "ann", "bob"}, "takes NAME"},
      {{"user", "list", "extra"}, "takes no arguments"},
      {{"user", "add", "ann", "--capability", "x7"}, "--capability 'x7' is not a whole number"},
      {{"user", "add", "ann", "--capability", "2147483648"}, "is not a whole number"},
      {{"user", "add", "ann", "--capabilty", "7"}, "--capabilty is not an option of user add"},
      {{"user", "add", "ann", "--capability"}, "--capability needs a value"},
      {{"user", "add", "ann", "--capability", "1", "--capability", "2"}, "given twice"},
      {{"user", "add", "two\nlines"}, "NAME may not contain a line break"},
      {{"user", "add", ""}, "NAME is empty"},
      {{"user", "add", std::string(68, 'u')}, "NAME is longer than 67 bytes"},
      {{"user", "list", "--format", "xml"}, "--format 'xml' is none of table, csv, json"},
      {{"group", "add", "198.51.100.XXX", "--id", "1", "--type", "site"}, "is not a mask"},
      {{"group", "add", "198.051.100.xxx", "--id", "1", "--type", "site"}, "a capital X"},
      {{"group", "add", "300.051.100.XXX", "--id", "1", "--type", "site"},
       "300 is no address byte"},
      {{"group", "add", "198.051.100.XXX", "--type", "site"}, "--id is missing"},
      {{"group", "add", "198.051.100.XXX", "--id", "one", "--type", "site"},
       "--id 'one' is not a whole number"},
      {{"group", "add", "198.051.100.XXX", "--id", "1"}, "--type is missing"},
      {{"group", "add", "198.051.100.XXX", "--id", "1", "--type", "router"},
       "--type 'router' is neither workstation nor site"},
      {{"group", "add", "198.051.100.XXX", "--id", "1", "--type", "workstation", "--control", "5"},
       "--control '5' is not a whole number from 0 to 4"},
      {{"group", "add", "198.051.100.XXX", "--id", "1", "--type", "site", "--control", "2"},
       "--control is for workstation masks only"},
      {{"local-mask", "add", "198.051.100"}, "MASK '198.051.100' is not a mask"},
      {{"words", "add", "Adult"}, "takes GROUP WORD..."},
      {{"words", "add", "Adult", ""}, "a WORD is empty"},
      {{"words", "add", "Adult", "fine", "two\nlines"}, "may not contain a line break"},
      {{"words", "add", std::string(52, 'g'), "word"}, "GROUP is longer than 51 bytes"},
      {{"words", "remove", "Adult", std::string(52, 'w')}, "WORD is longer than 51 bytes"},
      {{"rule", "add"}, "--event-type is missing"},
      {{"rule", "add", "--event-type", "11"}, "--event-type '11' is none of ws-surftime"},
      {{"rule", "add", "--event-type", "2", "--obj-type", "printer"},
       "--obj-type 'printer' is none of none, workstation, site, user"},
      {{"rule", "add", "--event-type", "2", "--trans", "1.5x"}, "--trans '1.5x' is not a number"},
      {{"rule", "add", "--event-type", "2", "--sum", "nan"}, "--sum 'nan' is not a number"},
      {{"rule", "add", "--event-type", "2", "--date-int", "2026-13-01"},
       "--date-int '2026-13-01' is not a date"},
      {{"rule", "add", "--event-type", "2", "--time-int", "240000"},
       "--time-int '240000' is not a whole number from 0 to 235959"},
      {{"rule", "add", "--event-type", "2", "--descript", std::string(92, 'd')},
       "--descript is longer than 91 bytes"},
      {{"rule", "remove", "0"}, "ID '0' is not a whole number from 1"},
      {{"todo", "add", "1"}, "takes RULE FUNCTION [OBJ]"},
      {{"todo", "add", "1", "one"}, "FUNCTION 'one' is not a whole number"},
      {{"set", "OLDEST_ACCESSDATA", "30days"},
       "OLDEST_ACCESSDATA '30days' is not a whole number from 0 to 3650"},
      {{"set", "DEFAULT_WGROUP", "5"}, "DEFAULT_WGROUP '5' is not a whole number from 1 to 4"},
      {{"set", "DEFAULT_SGROUP", "4"}, "from 5 to 7"},
      {{"set", "AUTOBLOCK", std::string(56, 'a')}, "VALUE is longer than 55 bytes"},
      {{"set", "WORKMODE"}, "takes NAME VALUE"},
      {{"site", "block", "203.0.113"}, "ADDRESS '203.0.113' is not a dotted IPv4 address"},
      {{"site", "open", "203.0.113.256"}, "is not a dotted IPv4 address"},
      {{"workstation", "restrict", "pc7.example"}, "is not a dotted IPv4 address"},
      {{"site", "frob", "203.0.113.5"}, "site has no command 'frob'"},
      {{"report", "everything"}, "REPORT 'everything' is none of sites, workstations"},
      {{"report", "sites", "--from", "2026-02-29"}, "--from '2026-02-29' is not a date"},
      // A value echoed back keeps the complaint on one line.
      {{"report", "sites", "--from", "2026-01-01\nvantrel-admin: done"},
       "--from '2026-01-01\\x0avantrel-admin: done' is not a date"},
      {{"report", "sites", "--to", "20260631"}, "--to '20260631' is not a date"},
      {{"report", "sites", "--from", "2026-06-02", "--to", "2026-06-01"},
       "--from 2026-06-02 is after --to 2026-06-01"},
      {{"report", "sites", "--top", "-1"}, "--top '-1' is not a whole number from 1"},
      {{"report", "sites", "--site", "203.0.113.5.1"}, "--site '203.0.113.5.1' is not a dotted"},
      {{"report", "sites", "--since", "2026-06-01"}, "--since is not an option of report"},
  };
  for (const bad_line &c : cases) {
    std::string trace;
    for (const std::string &a : c.args) trace += "[" + a + "] ";
    SCOPED_TRACE(trace);
    const run_result r = run_admin(t, c.args);
    EXPECT_EQ(r.code, 2) << r.output;
    ASSERT_EQ(std::count(r.output.begin(), r.output.end(), '\n'), 1) << r.output;
    EXPECT_EQ(r.output.rfind("vantrel-admin: ", 0), 0u) << r.output;
    EXPECT_TRUE(has(r.output, c.reason)) << r.output;
    EXPECT_TRUE(has(r.output, "usage: vantrel-admin")) << r.output;
  }
  EXPECT_EQ(read_whole_file(t.db_path), before);
  EXPECT_FALSE(std::filesystem::exists(t.db_path + "-wal")) << "a bad line opened the store";
}

TEST(admin_command_line, HelpListsEveryCommandAndEachCommandsOwn) {
  temp_install t;
  const char *const commands[] = {
      "init-db PATH",       "user add NAME",         "user password NAME", "user remove NAME",
      "user list",          "group add MASK",        "group remove MASK",  "group list",
      "local-mask add MASK", "local-mask remove MASK", "local-mask list",   "words add GROUP WORD...",
      "words remove GROUP WORD", "words list [GROUP]", "rule add --event-type T", "rule remove ID",
      "rule list",          "todo add RULE FUNCTION [OBJ]", "todo remove ID", "todo list",
      "get [NAME]",         "set NAME VALUE",        "site block ADDRESS", "site open ADDRESS",
      "site nomon ADDRESS", "site monitor ADDRESS",  "workstation restrict ADDRESS",
      "workstation open ADDRESS", "report sites|workstations|users|pages|blocked|days|hours"};
  const run_result all = run_admin(t, {"--help"});
  EXPECT_EQ(all.code, 0);
  for (const char *c : commands) EXPECT_TRUE(has(all.output, std::string("  ") + c)) << c;
  for (const char *o : {"--store PATH", "--format F", "-h, --help"})
    EXPECT_TRUE(has(all.output, o)) << o;

  const run_result group = run_admin(t, {"user", "--help"});
  EXPECT_EQ(group.code, 0);
  EXPECT_TRUE(has(group.output, "user password NAME")) << group.output;
  EXPECT_FALSE(has(group.output, "group add")) << group.output;

  const run_result one = run_admin(t, {"rule", "add", "--help"});
  EXPECT_EQ(one.code, 0);
  EXPECT_EQ(one.output.rfind("usage: vantrel-admin rule add --event-type T", 0), 0u) << one.output;
  for (const char *o : {"--user-id", "--obj-type", "--obj-id", "--freq", "--thresh", "--fired",
                        "--trans", "--sum", "--sos", "--descript", "--date-int", "--time-int"})
    EXPECT_TRUE(has(one.output, o)) << o;
}

}  // namespace
