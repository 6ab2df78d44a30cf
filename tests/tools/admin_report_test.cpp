// vantrel-admin report: every report's columns in each output form, the
// filters as the command line gives them, and the texts of the rows as
// stored, on both stores (the SQLite file and a PostgreSQL database the
// registry's "Store" names). (The counting itself is tested on the
// queries, tests/reports.)
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "admin_test_stores.h"
#include "store/db.h"
#include "support/monitor_process.h"
#include "support/temp_install.h"

namespace {

using json = nlohmann::ordered_json;


class admin_report : public ::testing::TestWithParam<store_kind> {
 protected:
  temp_install t;
  test_store s;

  void SetUp() override {
    ASSERT_TRUE(s.make(t, GetParam()));
    s.script(
        "INSERT INTO Sites (SiteId, SiteAddress, SiteName) VALUES (1, '203.0.113.5', "
        "'www.five, \"the\" site'), (2, '203.0.113.6', 'six');"
        "INSERT INTO Workstations (WorkstationId, WorkstationAddress, WorkstationName) VALUES "
        "(1, '198.51.100.7', 'pc7'), (2, '198.51.100.8', 'pc8');"
        "INSERT INTO Users (UserId, Name, Password) VALUES (1, 'ann', 'a'), (2, 'bob', 'b');"
        "INSERT INTO Pages (PageId, SiteId, PageTitle) VALUES (1, 1, 'HTTP:/index.html'), "
        "(3, 2, 'HTTP:/six');"
        "INSERT INTO XRef (WorkStationId, SiteId, PageId, UserId, Violation, DateInt, TimeInt) "
        "VALUES (1, 1, 1, 1, 0, 20260601, 80000), (1, 1, 2, 1, 1, 20260601, 81500), "
        "(2, 1, 1, 2, 0, 20260602, 93000), (2, 2, 3, 0, 1, 20260602, 101010), "
        "(2, 2, 3, 0, 0, 20260603, 235959);"
        // Site 1's accesses came by its host name.
        "INSERT INTO Hosts (HostId, SiteId, HostName, Hits, Blocked) VALUES "
        "(1, 1, 'www.five.test', 2, 1);"
        "UPDATE XRef SET HostId = 1 WHERE SiteId = 1");
    // A page text with an escape byte, as captured traffic may hold.
    s.sql("INSERT INTO Pages (PageId, SiteId, PageTitle) VALUES (2, 1, ?)", {"HTTP:/x\x1b[2J"});
  }

  run_result report(std::vector<std::string> args) {
    args.insert(args.begin(), "report");
    std::vector<std::string> env = t.env();
    env.push_back("VANTREL_STORE=");
    child_process c = child_process::start(admin_binary(), args, env);
    run_result r;
    r.code = c.wait_exit(20000);
    r.output = c.output;
    return r;
  }

  json report_json(std::vector<std::string> args) {
    args.push_back("--format");
    args.push_back("json");
    const run_result r = report(args);
    EXPECT_EQ(r.code, 0) << r.output;
    EXPECT_EQ(std::count(r.output.begin(), r.output.end(), '\n'), 1) << "one array: " << r.output;
    return json::parse(r.output);
  }
};

INSTANTIATE_TEST_SUITE_P(Stores, admin_report,
                         ::testing::Values(store_kind::sqlite, store_kind::postgres),
                         store_kind_name);

TEST_P(admin_report, EachReportHasItsColumnsInEveryForm) {
  struct columns_case {
    const char *report;
    const char *csv_header;
    const char *table_header;
  };
  const columns_case cases[] = {
      {"sites", "site,name,accesses,blocked,first,last", "SITE"},
      {"workstations", "workstation,name,accesses,blocked,first,last", "WORKSTATION"},
      {"users", "user,accesses,blocked,first,last", "USER"},
      {"pages", "site,page,accesses,blocked,first,last", "SITE"},
      {"blocked", "workstation,site,name,blocked,first,last", "WORKSTATION"},
      {"days", "date,accesses,blocked,first,last", "DATE"},
      {"hours", "date,hour,accesses,blocked", "DATE"},
      {"hosts", "host,site,name,accesses,blocked,first,last", "HOST"},
  };
  for (const columns_case &c : cases) {
    SCOPED_TRACE(c.report);
    const run_result csv = report({c.report, "--format", "csv"});
    ASSERT_EQ(csv.code, 0) << csv.output;
    EXPECT_EQ(csv.output.substr(0, csv.output.find('\n')), c.csv_header);
    const run_result table = report({c.report});
    ASSERT_EQ(table.code, 0) << table.output;
    EXPECT_EQ(table.output.rfind(c.table_header, 0), 0u) << table.output;
    const json rows = report_json({c.report});
    ASSERT_TRUE(rows.is_array());
    ASSERT_FALSE(rows.empty());
    // The JSON keys are the csv columns, in their order.
    std::string keys;
    for (const auto &[key, value] : rows[0].items()) keys += (keys.empty() ? "" : ",") + key;
    EXPECT_EQ(keys, c.csv_header);
  }
}

TEST_P(admin_report, RowsCarryCountsTimesAndNamesAsStored) {
  const json sites = report_json({"sites"});
  ASSERT_EQ(sites.size(), 2u);
  EXPECT_EQ(sites[0], json::parse(R"({"site":"203.0.113.5","name":"www.five, \"the\" site",
      "accesses":3,"blocked":1,"first":"2026-06-01 08:00:00","last":"2026-06-02 09:30:00"})"));
  EXPECT_EQ(sites[1]["last"], "2026-06-03 23:59:59");

  const json days = report_json({"days"});
  ASSERT_EQ(days.size(), 3u);
  EXPECT_EQ(days[1], json::parse(R"({"date":"2026-06-02","accesses":2,"blocked":1,
      "first":"09:30:00","last":"10:10:10"})"));
  const json hours = report_json({"hours", "--from", "2026-06-01", "--to", "2026-06-01"});
  EXPECT_EQ(hours, json::parse(R"([{"date":"2026-06-01","hour":8,"accesses":2,"blocked":1}])"));

  // csv quotes the name with a comma; the table lines the numbers up on
  // the right and shows the page's escape byte as text.
  const run_result csv = report({"sites", "--format", "csv"});
  EXPECT_TRUE(has(csv.output, "\n203.0.113.5,\"www.five, \"\"the\"\" site\",3,1,")) << csv.output;
  const run_result table = report({"pages"});
  EXPECT_TRUE(has(table.output, "HTTP:/x\\x1b[2J")) << table.output;
  EXPECT_EQ(table.output.find('\x1b'), std::string::npos);
  const run_result blocked = report({"blocked"});
  EXPECT_TRUE(has(blocked.output, "198.51.100.7  203.0.113.5  www.five, \"the\" site        1"))
      << blocked.output;
}

TEST_P(admin_report, TheCommandLineFiltersSelectTheirAccesses) {
  struct filter_case {
    std::vector<std::string> args;
    const char *report;
    size_t rows;
    long long first_accesses;
  };
  const filter_case cases[] = {
      {{}, "workstations", 2, 3},
      {{"--site", "203.0.113.006"}, "workstations", 1, 2},
      {{"--workstation", "198.51.100.7"}, "sites", 1, 2},
      {{"--user", "bob"}, "sites", 1, 1},
      {{"--user", "nobody"}, "sites", 0, 0},
      {{"--from", "2026-06-02"}, "sites", 2, 2},
      {{"--to", "20260601"}, "pages", 2, 1},
      {{"--top", "1"}, "pages", 1, 2},
      {{"--top", "1"}, "days", 1, 2},
  };
  for (const filter_case &c : cases) {
    std::vector<std::string> args = {c.report};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::string trace;
    for (const std::string &a : args) trace += a + " ";
    SCOPED_TRACE(trace);
    const json rows = report_json(args);
    ASSERT_EQ(rows.size(), c.rows);
    if (c.rows) {
      EXPECT_EQ(rows[0]["accesses"], c.first_accesses);
    }
  }
  // An empty report is an empty array and a header line.
  EXPECT_EQ(report({"sites", "--from", "2027-01-01", "--format", "csv"}).output,
            "site,name,accesses,blocked,first,last\n");
}

// The tool with its standard output (and error) on a pseudo-terminal, as
// an operator's shell runs it; "\r\n" as the terminal writes it back is
// "\n" again.
run_result report_on_terminal(const temp_install &t, const std::vector<std::string> &args) {
  std::vector<std::string> environment;
  for (char **e = environ; *e; ++e) environment.emplace_back(*e);
  for (const std::string &kv : t.env()) environment.push_back(kv);
  environment.push_back("VANTREL_STORE=");
  std::vector<char *> envp;
  for (std::string &e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string program = admin_binary();
  std::vector<std::string> words = {program, "report"};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char *> argv;
  for (std::string &w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  run_result r;
  int master = -1;
  const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0) return r;
  if (pid == 0) {
    execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  std::string raw;
  char buf[4096];
  for (;;) {
    pollfd p{master, POLLIN, 0};
    if (poll(&p, 1, 20000) <= 0) break;
    const ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0) break;  // EIO once the child has closed the terminal
    raw.append(buf, static_cast<size_t>(n));
  }
  close(master);
  int status = 0;
  waitpid(pid, &status, 0);
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  for (char c : raw)
    if (c != '\r') r.output += c;
  return r;
}

// A page title from captured traffic holding a terminal's escape sequence
// never reaches a terminal as one; to a pipe, csv keeps the bytes as
// stored (for the program reading it) and the table shows them as text.
TEST_P(admin_report, TheTerminalGetsControlCharactersAsTextAPipeGetsCsvAsStored) {
  struct output_case {
    const char *format;
    bool terminal;
    bool escaped;
  };
  const output_case cases[] = {
      {"csv", true, true},
      {"table", true, true},
      {"csv", false, false},
      {"table", false, true},
  };
  for (const output_case &c : cases) {
    SCOPED_TRACE(std::string(c.format) + (c.terminal ? " to a terminal" : " to a pipe"));
    const std::vector<std::string> args = {"pages", "--format", c.format};
    const run_result r = c.terminal ? report_on_terminal(t, args) : report(args);
    ASSERT_EQ(r.code, 0) << r.output;
    ASSERT_TRUE(has(r.output, "HTTP:/index.html")) << r.output;
    if (c.escaped) {
      EXPECT_TRUE(has(r.output, "HTTP:/x\\x1b[2J")) << r.output;
      EXPECT_EQ(r.output.find('\x1b'), std::string::npos) << r.output;
    } else {
      EXPECT_TRUE(has(r.output, "HTTP:/x\x1b[2J")) << r.output;
      EXPECT_FALSE(has(r.output, "\\x1b")) << r.output;
    }
  }
}

}  // namespace

namespace {

// A PostgreSQL store that cannot be reached: one line naming it without
// its password, and a failure exit; nothing is read from the file.
TEST(admin_report_uri, AStoreUriThatCannotBeOpenedIsNamedWithoutItsPassword) {
  temp_install t;
  t.sql("INSERT INTO Sites (SiteId, SiteAddress, SiteName) VALUES (1, '203.0.113.5', 'five');"
        "INSERT INTO XRef (WorkStationId, SiteId, DateInt, TimeInt) VALUES (1, 1, 20260601, 1)");
  const std::string secret = "hunter2-secret";
  const std::string uri = "postgresql://vantrel:" + secret + "@/vantrel?host=" + t.root +
                          "/no-server-here&connect_timeout=2";
  child_process c = child_process::start(admin_binary(), {"report", "sites", "--store", uri},
                                         t.env());
  const int code = c.wait_exit(20000);
  EXPECT_EQ(code, 1) << c.output;
  EXPECT_EQ(std::count(c.output.begin(), c.output.end(), '\n'), 1) << c.output;
  EXPECT_NE(c.output.find("cannot open the store " + db_store_name(uri) + ": "), std::string::npos)
      << c.output;
  EXPECT_EQ(c.output.find(secret), std::string::npos) << c.output;
  EXPECT_EQ(c.output.find("203.0.113.5"), std::string::npos) << c.output;
}

}  // namespace
