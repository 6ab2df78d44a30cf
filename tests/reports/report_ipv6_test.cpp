// The reports over a store holding IPv6 sites and workstations beside
// IPv4 ones, on an SQLite file and on a PostgreSQL database: a filter by
// an IPv6 address counts that address's accesses only (not those of an
// address whose text it begins, or of the same digits in another run),
// the rows show the texts as stored, and ties go by the row's key whatever
// the family.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "reports/reports.h"
#include "store/db.h"
#include "store/pg_server.h"
#include "support/temp_install.h"

namespace {

enum class store_kind { sqlite, postgres };

class report_ipv6 : public ::testing::TestWithParam<store_kind> {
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
    // Sites 2, 3 and 4 are IPv6 texts one could take for each other: 3
    // has site 2's digits in another run, 4 begins with site 2's text.
    const char *script =
        "INSERT INTO Sites (SiteId, SiteAddress, SiteName) VALUES (1, '203.0.113.5', 'four'),"
        " (2, '2001:db8::5', 'six'), (3, '2001:db8::5:0', 'six-run'), (4, '2001:db8::50', 'fifty');"
        "INSERT INTO Workstations (WorkstationId, WorkstationAddress, WorkstationName) VALUES"
        " (1, '198.51.100.7', 'pc4'), (2, '2001:db8::7', 'pc6'), (3, 'fd00::7', 'pc-ula');"
        "INSERT INTO Pages (PageId, SiteId, PageTitle) VALUES (1, 2, 'HTTP:/six'),"
        " (2, 1, 'HTTP:/four');"
        "INSERT INTO XRef (WorkStationId, SiteId, PageId, UserId, Violation, DateInt, TimeInt)"
        " VALUES (1, 1, 2, 0, 0, 20260601, 80000), (2, 2, 1, 0, 0, 20260601, 80100),"
        " (2, 2, 1, 0, 1, 20260601, 80200), (1, 2, 1, 0, 0, 20260602, 80300),"
        " (2, 3, 0, 0, 0, 20260602, 80400), (3, 4, 0, 0, 1, 20260602, 80500),"
        " (2, 1, 2, 0, 0, 20260602, 80600), (3, 1, 2, 0, 0, 20260602, 80700)";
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

INSTANTIATE_TEST_SUITE_P(Stores, report_ipv6,
                         ::testing::Values(store_kind::sqlite, store_kind::postgres),
                         [](const ::testing::TestParamInfo<store_kind> &info) {
                           return info.param == store_kind::sqlite ? "SQLite" : "PostgreSQL";
                         });

// "address accesses/blocked" of each row, in the report's order.
std::vector<std::string> lines_of(report_kind kind, const std::vector<report_row> &rows) {
  std::vector<std::string> out;
  for (const report_row &r : rows) {
    std::string key;
    switch (kind) {
      case report_kind::workstations: key = r.workstation; break;
      case report_kind::blocked: key = r.workstation + ">" + r.site; break;
      case report_kind::pages: key = r.site + r.page; break;
      default: key = r.site; break;
    }
    out.push_back(key + " " + std::to_string(r.accesses) + "/" + std::to_string(r.blocked));
  }
  return out;
}

TEST_P(report_ipv6, AnIPv6FilterCountsItsOwnAddressAlone) {
  struct filter_case {
    const char *name;
    report_kind kind;
    std::string site, workstation;
    int32_t from = 0;
    std::vector<std::string> want;
  };
  const filter_case cases[] = {
      {"one IPv6 site's workstations", report_kind::workstations, "2001:db8::5", "", 0,
       {"2001:db8::7 2/1", "198.51.100.7 1/0"}},
      {"the same digits in another run", report_kind::workstations, "2001:db8::5:0", "", 0,
       {"2001:db8::7 1/0"}},
      {"a text that begins with another's", report_kind::workstations, "2001:db8::50", "", 0,
       {"fd00::7 1/1"}},
      {"one IPv6 workstation's sites", report_kind::sites, "", "2001:db8::7", 0,
       {"2001:db8::5 2/1", "203.0.113.5 1/0", "2001:db8::5:0 1/0"}},
      {"and a day", report_kind::sites, "", "2001:db8::7", 20260602,
       {"203.0.113.5 1/0", "2001:db8::5:0 1/0"}},
      {"an IPv6 site's pages", report_kind::pages, "2001:db8::5", "", 0,
       {"2001:db8::5HTTP:/six 3/1"}},
      {"blocked at an IPv6 workstation", report_kind::blocked, "", "fd00::7", 0,
       {"fd00::7>2001:db8::50 1/1"}},
      {"both filters", report_kind::sites, "2001:db8::5", "198.51.100.7", 0,
       {"2001:db8::5 1/0"}},
      {"an IPv4 site as before", report_kind::workstations, "203.0.113.5", "", 0,
       {"198.51.100.7 1/0", "2001:db8::7 1/0", "fd00::7 1/0"}},
      {"an address without a row", report_kind::sites, "2001:db8::6", "", 0, {}},
      // The store's text only: the tools write a filter in it.
      {"a text not in the store's form", report_kind::sites, "2001:DB8::5", "", 0, {}},
  };
  for (const filter_case &c : cases) {
    SCOPED_TRACE(c.name);
    report_filter f;
    f.site = c.site;
    f.workstation = c.workstation;
    f.from_date = c.from;
    EXPECT_EQ(lines_of(c.kind, run(c.kind, f)), c.want);
  }
}

// Without a filter every row is there, in the order of the counts,
// whatever the address's family; ties go by the row's key (SiteId), not
// by the address's text ("2001:db8::5:0" would come before
// "203.0.113.5").
TEST_P(report_ipv6, RowsShowTheStoredTextsAndTiesGoByKey) {
  EXPECT_EQ(lines_of(report_kind::sites, run(report_kind::sites, {})),
            (std::vector<std::string>{"2001:db8::5 3/1", "203.0.113.5 3/0", "2001:db8::50 1/1",
                                      "2001:db8::5:0 1/0"}));
  report_filter late;
  late.from_date = 20260602;
  late.workstation = "2001:db8::7";
  EXPECT_EQ(lines_of(report_kind::sites, run(report_kind::sites, late)),
            (std::vector<std::string>{"203.0.113.5 1/0", "2001:db8::5:0 1/0"}));
  const auto ws = run(report_kind::workstations, {});
  ASSERT_EQ(ws.size(), 3u);
  EXPECT_EQ(ws[0].workstation, "2001:db8::7");
  EXPECT_EQ(ws[0].workstation_name, "pc6");
  EXPECT_EQ(ws[0].accesses, 4);
}

}  // namespace
