// The hosts report and the host names of the other reports' rows, on an
// SQLite file and a PostgreSQL database holding the same rows: a site
// reached by two names and by none, accesses without a host, a host whose
// site row is gone.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "reports/reports.h"
#include "store/db.h"
#include "store/pg_server.h"
#include "support/temp_install.h"

namespace {

enum class store_kind { sqlite, postgres };

class report_hosts : public ::testing::TestWithParam<store_kind> {
 protected:
  temp_install t;
  LOGHANDLE log = nullptr;
  DBENG eng = nullptr;
  DBHANDLE store = nullptr;

  void SetUp() override {
    std::string path = t.db_path;
    if (GetParam() == store_kind::postgres) {
      pg_test_server &server = pg_test_server::get();
      ASSERT_TRUE(server.running()) << server.problem();
      path = server.fresh_database(true);
      ASSERT_FALSE(path.empty());
    }
    log = logit_init((t.root + "/db.log").c_str(), 1);
    ASSERT_TRUE(db_init_englog(&eng, log));
    ASSERT_TRUE(db_init_db(eng, path.c_str(), &store)) << t.read_file("db.log");
    // Site 1 is reached as www.one.test (busiest) and one.test; site 2 by
    // no name; host 3 names site 9, whose row is gone.
    const char *script =
        "INSERT INTO Sites (SiteId, SiteAddress, SiteName) VALUES (1, '203.0.113.5', 'one');\n"
        "INSERT INTO Sites (SiteId, SiteAddress, SiteName) VALUES (2, '2001:db8::2', 'two');\n"
        "INSERT INTO Pages (PageId, SiteId, PageTitle) VALUES (11, 1, 'HTTP:/a');\n"
        "INSERT INTO Pages (PageId, SiteId, PageTitle) VALUES (21, 2, 'HTTP:/b');\n"
        "INSERT INTO Workstations (WorkstationId, WorkstationAddress, WorkstationName) VALUES "
        "(1, '198.51.100.1', 'pc1');\n"
        "INSERT INTO Workstations (WorkstationId, WorkstationAddress, WorkstationName) VALUES "
        "(2, '198.51.100.2', 'pc2');\n"
        "INSERT INTO Users (UserId, Name, Password) VALUES (1, 'ann', 'x');\n"
        "INSERT INTO Hosts (HostId, SiteId, HostName, Hits, Blocked) VALUES "
        "(1, 1, 'www.one.test', 3, 1);\n"
        "INSERT INTO Hosts (HostId, SiteId, HostName, Hits, Blocked) VALUES "
        "(2, 1, 'one.test', 1, 0);\n"
        "INSERT INTO Hosts (HostId, SiteId, HostName, Hits, Blocked) VALUES "
        "(3, 9, 'gone.test', 1, 0);\n"
        // ws, site, page, user, violation, date, time, host
        "INSERT INTO XRef (WorkStationId, SiteId, PageId, UserId, Violation, DateInt, TimeInt, "
        "HostId) VALUES (1, 1, 11, 1, 0, 20260601, 80000, 1);\n"
        "INSERT INTO XRef (WorkStationId, SiteId, PageId, UserId, Violation, DateInt, TimeInt, "
        "HostId) VALUES (1, 1, 11, 1, 1, 20260601, 90000, 1);\n"
        "INSERT INTO XRef (WorkStationId, SiteId, PageId, UserId, Violation, DateInt, TimeInt, "
        "HostId) VALUES (2, 1, 11, 0, 0, 20260602, 100000, 1);\n"
        "INSERT INTO XRef (WorkStationId, SiteId, PageId, UserId, Violation, DateInt, TimeInt, "
        "HostId) VALUES (2, 1, 11, 0, 0, 20260602, 110000, 1);\n"
        "INSERT INTO XRef (WorkStationId, SiteId, PageId, UserId, Violation, DateInt, TimeInt, "
        "HostId) VALUES (2, 1, 11, 0, 0, 20260603, 120000, 2);\n"
        "INSERT INTO XRef (WorkStationId, SiteId, PageId, UserId, Violation, DateInt, TimeInt, "
        "HostId) VALUES (1, 9, 0, 1, 0, 20260603, 130000, 3);\n"
        "INSERT INTO XRef (WorkStationId, SiteId, PageId, UserId, Violation, DateInt, TimeInt, "
        "HostId) VALUES (1, 2, 21, 1, 1, 20260603, 140000, 0);\n";
    std::string problem;
    ASSERT_EQ(db_run_script(store, script, &problem), 1) << problem;
  }

  void TearDown() override {
    db_close_db(&store);
    db_close_eng(&eng);
    logit_close(&log);
  }

  std::vector<report_row> run(report_kind kind, const report_filter &f) {
    std::vector<report_row> out;
    std::string error;
    EXPECT_EQ(run_report_db(store, kind, f, &out, &error), 1) << error << t.read_file("db.log");
    return out;
  }
};

INSTANTIATE_TEST_SUITE_P(Stores, report_hosts,
                         ::testing::Values(store_kind::sqlite, store_kind::postgres),
                         [](const ::testing::TestParamInfo<store_kind> &info) {
                           return info.param == store_kind::sqlite ? "SQLite" : "PostgreSQL";
                         });

// "host site name accesses blocked first last" of each row.
std::vector<std::string> lines_of(const std::vector<report_row> &rows) {
  std::vector<std::string> out;
  for (const report_row &r : rows)
    out.push_back(r.host + " [" + r.site + "] [" + r.site_name + "] " + std::to_string(r.accesses) +
                  " " + std::to_string(r.blocked) + " " + std::to_string(r.first) + " " +
                  std::to_string(r.last));
  return out;
}

TEST_P(report_hosts, CountsEveryAccessOfEachHostUnderEachFilter) {
  auto with = [](auto set) {
    report_filter f;
    set(f);
    return f;
  };
  struct hosts_case {
    const char *name;
    report_filter filter;
    std::vector<std::string> want;
  };
  const std::string www = "www.one.test [203.0.113.5] [one] ";
  const hosts_case cases[] = {
      {"everything",
       {},
       {www + "4 1 20260601080000 20260602110000",
        "one.test [203.0.113.5] [one] 1 0 20260603120000 20260603120000",
        "gone.test [] [] 1 0 20260603130000 20260603130000"}},
      {"one day", with([](report_filter &f) { f.from_date = f.to_date = 20260602; }),
       {www + "2 0 20260602100000 20260602110000"}},
      {"from a day on", with([](report_filter &f) { f.from_date = 20260603; }),
       {"one.test [203.0.113.5] [one] 1 0 20260603120000 20260603120000",
        "gone.test [] [] 1 0 20260603130000 20260603130000"}},
      {"one site", with([](report_filter &f) { f.site = "203.0.113.5"; }),
       {www + "4 1 20260601080000 20260602110000",
        "one.test [203.0.113.5] [one] 1 0 20260603120000 20260603120000"}},
      {"a site reached by no name", with([](report_filter &f) { f.site = "2001:db8::2"; }), {}},
      {"one workstation", with([](report_filter &f) { f.workstation = "198.51.100.2"; }),
       {www + "2 0 20260602100000 20260602110000",
        "one.test [203.0.113.5] [one] 1 0 20260603120000 20260603120000"}},
      {"one user", with([](report_filter &f) { f.user = "ann"; }),
       {www + "2 1 20260601080000 20260601090000",
        "gone.test [] [] 1 0 20260603130000 20260603130000"}},
      {"top 1", with([](report_filter &f) { f.top = 1; }),
       {www + "4 1 20260601080000 20260602110000"}},
  };
  for (const hosts_case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lines_of(run(report_kind::hosts, c.filter)), c.want);
  }
}

TEST_P(report_hosts, SitesPagesAndBlockedRowsNameTheirSitesBusiestHost) {
  // By SiteId: site 9's row is gone, its host name stays.
  auto host_of_site = [](int64_t id) -> std::string {
    return id == 1 ? "www.one.test" : id == 9 ? "gone.test" : "";
  };
  const std::vector<report_row> sites = run(report_kind::sites, {});
  ASSERT_EQ(sites.size(), 3u);
  for (const report_row &r : sites) EXPECT_EQ(r.host, host_of_site(r.id)) << r.id;

  // The access of site 9 has no page (PageId 0, no row): nor a host.
  const std::vector<report_row> pages = run(report_kind::pages, {});
  ASSERT_EQ(pages.size(), 3u);
  for (const report_row &r : pages)
    EXPECT_EQ(r.host, r.page == "HTTP:/a" ? "www.one.test" : "") << r.page;

  const std::vector<report_row> blocked = run(report_kind::blocked, {});
  ASSERT_EQ(blocked.size(), 2u);
  for (const report_row &r : blocked)
    EXPECT_EQ(r.host, r.site == "203.0.113.5" ? "www.one.test" : "") << r.site;
}

TEST(report_hosts_name, TheHostsReportHasItsName) {
  report_kind kind;
  ASSERT_EQ(report_kind_from_name("hosts", &kind), 1);
  EXPECT_EQ(kind, report_kind::hosts);
  EXPECT_STREQ(report_name(kind), "hosts");
}

}  // namespace
