// What a count is, the same everywhere: the admin tool's reports (also the
// demo's summary, scripts/run.sh, which prints them), the web's pages and
// its API answers all count a site's XRef rows, as "accesses" of which
// "blocked", whatever the store's own Hits column says. During the day Hits
// counts passed accesses only; the nightly recount makes it every access.
// Both states are checked against one store, on SQLite and PostgreSQL.
// Also: a workstation's all-zero MAC (first seen through a login) reads
// "unknown" on its page while the API keeps the stored value.
#include "store/store.h"
#include "tracking/maintenance.h"
#include "web_fixture.h"

namespace {

constexpr const char *SITE = "203.0.113.40";

struct figures {
  long long accesses = -1, blocked = -1;
  bool operator==(const figures &) const = default;
};

std::string describe(const figures &f) {
  return std::to_string(f.accesses) + " accesses, " + std::to_string(f.blocked) + " blocked";
}

class web_counts : public web_test {
 protected:
  void SetUp() override {
    web_test::SetUp();
    const std::string d = std::to_string(today_int());
    // Two passed and two blocked accesses, the row's counters as the
    // monitor leaves them during the day: Hits the passed ones only.
    store.sql(
        "insert into Sites (SiteAddress, SiteName, UsageLevel, MonitorLevel, Hits, Blocked) "
        "values ('" + std::string(SITE) + "', 'counted.example.test', 1, 1, 2, 2);"
        "insert into Workstations (WorkstationAddress, WorkstationName, WorkStationMacAddress, "
        "UsageLevel, LType) values ('198.51.100.20', 'radius-pc', '000000000000', 2, 'L'), "
        "('198.51.100.21', 'wired-pc', 'a4b1c2d3e4f5', 2, 'L');"
        "insert into XRef (WorkStationId, SiteId, PageId, UserId, Violation, DateInt, TimeInt) "
        "select w.WorkstationId, s.SiteId, 0, 0, v.violation, " + d + ", v.t from Sites s, "
        "Workstations w, (select 0 as violation, 90000 as t union all select 1, 90100 "
        "union all select 0, 90200 union all select 1, 90300) v "
        "where s.SiteAddress = '" + std::string(SITE) + "' and w.WorkstationAddress = "
        "'198.51.100.20'");
    sign_in();
  }

  // The site's figures as the admin tool prints them: the JSON and the
  // table the demo's summary shows (report sites --top 10).
  std::vector<std::pair<std::string, figures>> admin_figures() {
    std::vector<std::pair<std::string, figures>> out;
    std::vector<std::string> env = t.env();
    env.push_back("VANTREL_STORE=" + store.path);
    child_process json_run = child_process::start(
        admin_binary(), {"report", "sites", "--site", SITE, "--format", "json"}, env);
    EXPECT_EQ(json_run.wait_exit(20000), 0) << json_run.output;
    const json rows = json::parse(json_run.output);
    if (rows.size() == 1 && !rows[0].contains("hits"))
      out.push_back({"admin json", {rows[0]["accesses"], rows[0]["blocked"]}});
    else
      ADD_FAILURE() << json_run.output;

    child_process table = child_process::start(admin_binary(), {"report", "sites", "--top", "10"},
                                               env);
    EXPECT_EQ(table.wait_exit(20000), 0) << table.output;
    std::istringstream lines(table.output);
    std::string line;
    std::getline(lines, line);
    EXPECT_NE(line.find("ACCESSES  BLOCKED"), std::string::npos) << line;
    figures f;
    while (std::getline(lines, line)) {
      std::istringstream words(line);
      std::string address, name;
      if (words >> address >> name >> f.accesses >> f.blocked && address == SITE) break;
      f = {};
    }
    out.push_back({"admin table (run.sh's summary)", f});
    return out;
  }

  std::vector<std::pair<std::string, figures>> web_figures() {
    std::vector<std::pair<std::string, figures>> out;
    auto of = [](const json &row) {
      return figures{row.value("accesses", -1LL), row.value("blocked", -1LL)};
    };
    json report = browser.get_json(std::string("/api/report/sites?site=") + SITE);
    out.push_back({"/api/report/sites", report["rows"].size() == 1 ? of(report["rows"][0])
                                                                   : figures{}});
    json site = browser.get_json(std::string("/api/site/") + SITE);
    out.push_back({"/api/site totals", of(site["totals"])});
    EXPECT_FALSE(site["site"].contains("hits")) << site["site"].dump();
    json dashboard = browser.get_json("/api/dashboard");
    figures top;
    for (const json &row : dashboard["top_sites"])
      if (row["address"] == SITE) top = of(row);
    out.push_back({"/api/dashboard top_sites", top});
    json days = browser.get_json(std::string("/api/report/days?site=") + SITE);
    out.push_back({"/api/report/days", days["rows"].size() == 1 ? of(days["rows"][0])
                                                                : figures{}});
    // The page's table: Accesses, then Blocked.
    httplib::Result page = browser.get(std::string("/sites?site=") + SITE);
    figures shown;
    if (page && page->body.find("<th>Accesses</th><th>Blocked</th>") != std::string::npos &&
        page->body.find("<td>4</td><td>2</td>") != std::string::npos)
      shown = {4, 2};
    out.push_back({"/sites page", shown});
    return out;
  }

  void expect_everywhere(const figures &want) {
    auto all = admin_figures();
    for (auto &w : web_figures()) all.push_back(w);
    for (const auto &[where, f] : all)
      EXPECT_EQ(f, want) << where << ": " << describe(f) << ", not " << describe(want);
  }

  // The monitor's own nightly recount (tracking/maintenance) on the store.
  void recount() {
    DBENG eng = nullptr;
    ASSERT_TRUE(db_init_englog(&eng, nullptr));
    ASSERT_TRUE(db_init_db(eng, store.path.c_str(), &kw_db));
    EXPECT_EQ(update_counters(), 1);
    db_close_db(&kw_db);
    db_close_eng(&eng);
  }
};
WEB_STORES(web_counts);

TEST_P(web_counts, ASiteCountsItsAccessRowsBeforeAndAfterTheRecount) {
  const std::string hits = std::string("select Hits from Sites where SiteAddress = '") + SITE + "'";
  ASSERT_EQ(store.query_int(hits), 2);  // passed accesses only
  expect_everywhere({4, 2});
  recount();
  ASSERT_EQ(store.query_int(hits), 4);  // every access: the store's rule, kept
  expect_everywhere({4, 2});
}

TEST_P(web_counts, AnAllZeroMacReadsUnknown) {
  const struct {
    const char *address, *stored, *shown;
  } cases[] = {
      {"198.51.100.20", "000000000000", "<dt>MAC address</dt><dd><span class=\"gone\">unknown</span></dd>"},
      {"198.51.100.21", "a4b1c2d3e4f5", "<dt>MAC address</dt><dd>a4b1c2d3e4f5</dd>"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.address);
    httplib::Result page = browser.get(std::string("/workstation/") + c.address);
    ASSERT_TRUE(page);
    EXPECT_NE(page->body.find(c.shown), std::string::npos) << page->body;
    EXPECT_EQ(page->body.find("000000000000"), std::string::npos);
    // The API gives the value as stored.
    EXPECT_EQ(browser.get_json(std::string("/api/workstation/") + c.address)["workstation"]["mac"],
              c.stored);
  }
}

}  // namespace
