// The report queries against a store made from the schema, an SQLite file
// and a PostgreSQL database holding the same rows: every report, under
// every kind of filter, against counts taken by hand from the same access
// rows. The date ranges are chosen so that both ways of reading a range on
// SQLite (through the day index, or by reading the table and passing over
// the other days) are taken; the plans SQLite makes for them are checked
// too.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "reports/reports.h"
#include "store/db.h"
#include "store/pg_server.h"
#include "store/report_counts.h"
#include "support/report_plan.h"
#include "support/temp_install.h"

namespace {

struct access {
  int ws, site, page, user, violation, date, time;
};

constexpr int DAYS = 10;
constexpr int FIRST_DAY = 20260601;
// More sites and pages than the names are looked up one by one for, so
// that long reports read the name tables whole.
constexpr int SITES = 300;
constexpr int WORKSTATIONS = 8;
constexpr int USERS = 5;

std::string site_address(int s) {
  return s < 250 ? "203.0.113." + std::to_string(s) : "198.51.100." + std::to_string(s - 240);
}
std::string ws_address(int w) { return "198.51.100." + std::to_string(w); }
int page_of(int site, int k) { return site * 10 + k; }

std::string describe(const report_row &r) {
  return "id " + std::to_string(r.id) + " site [" + r.site + "] ws [" + r.workstation +
         "] user [" + r.user + "] page [" + r.page + "] date " + std::to_string(r.date) +
         " hour " + std::to_string(r.hour) + " accesses " + std::to_string(r.accesses) + " blocked " +
         std::to_string(r.blocked) + " first " + std::to_string(r.first) + " last " +
         std::to_string(r.last);
}

enum class store_kind { sqlite, postgres };

// A store holding the rows, through the store's database library: filled
// by one script, so both stores get them by the same statements, and read
// by the report runner.
class report_store : public ::testing::Test {
 protected:
  temp_install t;
  std::string path;
  LOGHANDLE log = nullptr;
  DBENG eng = nullptr;
  DBHANDLE store = nullptr;
  std::vector<access> rows;

  void open_store(store_kind kind) {
    path = t.db_path;
    if (kind == store_kind::postgres) {
      pg_test_server &server = pg_test_server::get();
      ASSERT_TRUE(server.running()) << server.problem();
      path = server.fresh_database(true);
      ASSERT_FALSE(path.empty());
    }
    log = logit_init((t.root + "/db.log").c_str(), 1);
    ASSERT_TRUE(db_init_englog(&eng, log));
    ASSERT_TRUE(db_init_db(eng, path.c_str(), &store)) << t.read_file("db.log");
    std::string script;
    auto exec = [&script](const std::string &sql) { script += sql + ";\n"; };
    // The last site has no row (removed while its accesses stay); the names
    // hold quotes, a bar and bytes that are not ASCII.
    for (int s = 1; s < SITES; ++s) {
      exec("INSERT INTO Sites (SiteId, SiteAddress, SiteName) VALUES (" + std::to_string(s) +
           ", '" + site_address(s) + "', 'site ''" + std::to_string(s) + "''|\xc3\xa9')");
      for (int k = 0; k < 3; ++k)
        exec("INSERT INTO Pages (PageId, SiteId, PageTitle) VALUES (" +
             std::to_string(page_of(s, k)) + ", " + std::to_string(s) + ", 'HTTP:/p" +
             std::to_string(k) + "')");
    }
    for (int w = 1; w <= WORKSTATIONS; ++w)
      exec("INSERT INTO Workstations (WorkstationId, WorkstationAddress, WorkstationName) "
           "VALUES (" + std::to_string(w) + ", '" + ws_address(w) + "', 'pc" + std::to_string(w) +
           "')");
    for (int u = 1; u <= USERS; ++u)
      exec("INSERT INTO Users (UserId, Name, Password) VALUES (" + std::to_string(u) +
           ", 'user" + std::to_string(u) + "', 'x" + std::to_string(u) + "')");
    // Day d has 40 + 60 * d accesses, so ranges differ in size; times run
    // through the day in order, as recorded. Site popularity falls with
    // its number; one access in seven is blocked.
    unsigned r = 12345;
    auto next = [&r]() { return r = r * 1103515245u + 12345u, (r >> 8) & 0xffff; };
    for (int d = 0; d < DAYS; ++d) {
      const int n = 40 + 60 * d;
      for (int i = 0; i < n; ++i) {
        const int seconds = 6 * 3600 + i * (17 * 3600) / n;
        const int time = seconds / 3600 * 10000 + seconds / 60 % 60 * 100 + seconds % 60;
        const int s = 1 + static_cast<int>(next() % SITES * next() % SITES) % SITES;
        const int w = 1 + static_cast<int>(next() % WORKSTATIONS);
        const int u = w <= USERS ? w : 0;
        const access a{w, s, page_of(s, static_cast<int>(next() % 3)), u,
                       next() % 7 == 0 ? 1 : 0, FIRST_DAY + d, time};
        exec(insert_of(a));
      }
    }
    std::string problem;
    ASSERT_EQ(db_run_script(store, script.c_str(), &problem), 1) << problem;
  }

  // The access's row; it is added to the rows the oracle counts.
  std::string insert_of(const access &a) {
    rows.push_back(a);
    return "INSERT INTO XRef (WorkStationId, SiteId, PageId, UserId, Violation, DateInt, "
           "TimeInt) VALUES (" + std::to_string(a.ws) + "," + std::to_string(a.site) + "," +
           std::to_string(a.page) + "," + std::to_string(a.user) + "," +
           std::to_string(a.violation) + "," + std::to_string(a.date) + "," +
           std::to_string(a.time) + ");\n";
  }

  // Accesses recorded after the counts were made: mostly of the last day
  // and a day after it, a few of earlier days (another monitor's clock),
  // blocked ones among them.
  void add_later_accesses() {
    std::string script;
    for (int i = 0; i < 90; ++i) {
      const int day = i % 9 == 0 ? 2 : i % 3 == 0 ? DAYS : DAYS - 1;
      const int s = 1 + (i * 7) % SITES;
      const int w = 1 + i % WORKSTATIONS;
      script += insert_of({w, s, page_of(s, i % 3), w <= USERS ? w : 0, i % 4 == 0 ? 1 : 0,
                           FIRST_DAY + day, 70000 + i * 100});
    }
    std::string problem;
    ASSERT_EQ(db_run_script(store, script.c_str(), &problem), 1) << problem;
  }

  // 1 when the report's statement reads the reports' counts.
  bool reads_counts(report_kind kind, const report_filter &f) {
    std::string sql, error;
    std::vector<db_value> values;
    EXPECT_EQ(report_statement(store, kind, f, &sql, &values, &error), 1) << error;
    return sql.find("ReportCounts") != std::string::npos;
  }

  void TearDown() override {
    db_fail_next(0);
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

  // Every report under every filter against the oracle, run by run_by.
  template <typename run_fn>
  void check_every_report(run_fn run_by) {
  struct named_filter {
    const char *name;
    report_filter f;
  };
  auto range = [](int from, int to) {
    report_filter f;
    f.from_date = from;
    f.to_date = to;
    return f;
  };
  report_filter only_from;
  only_from.from_date = FIRST_DAY + 7;
  report_filter only_to;
  only_to.to_date = FIRST_DAY + 1;
  report_filter site;
  site.site = site_address(2);
  report_filter site_days = range(FIRST_DAY + 3, FIRST_DAY + 5);
  site_days.site = site_address(1);
  report_filter ws;
  ws.workstation = ws_address(3);
  report_filter user;
  user.user = "user2";
  report_filter nobody;
  nobody.user = "nobody";
  report_filter top;
  top.top = 3;
  report_filter top_wide = range(FIRST_DAY + 2, FIRST_DAY + 9);
  top_wide.top = 5;
  const named_filter filters[] = {
      {"everything", {}},
      // A small share of the rows (read through the day index) and a large
      // one (read by the group's index).
      {"first day", range(FIRST_DAY, FIRST_DAY)},
      {"last six days", range(FIRST_DAY + 4, FIRST_DAY + 9)},
      {"from a day on", only_from},
      {"up to a day", only_to},
      {"no day in range", range(FIRST_DAY + 20, FIRST_DAY + 25)},
      {"every day and more", range(FIRST_DAY - 3, FIRST_DAY + 30)},
      {"one site", site},
      {"one site, three days", site_days},
      {"one workstation", ws},
      {"one user", user},
      {"an unknown user", nobody},
      {"top 3", top},
      {"top 5 of eight days", top_wide},
  };
  const report_kind kinds[] = {report_kind::sites, report_kind::workstations, report_kind::users,
                               report_kind::pages, report_kind::blocked,      report_kind::days,
                               report_kind::hours};
  for (report_kind kind : kinds) {
    for (const named_filter &nf : filters) {
      SCOPED_TRACE(std::string(report_name(kind)) + ", " + nf.name);
      const std::vector<report_row> got = run_by(kind, nf.f);
      const std::vector<report_row> want = expected(kind, nf.f);
      ASSERT_EQ(got.size(), want.size());
      for (size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE("row " + std::to_string(i));
        // Rows of equal accesses may come in either order only where the
        // report does not fix one; the oracle and the query fix the same.
        EXPECT_EQ(describe(got[i]), describe(want[i]));
      }
    }
  }
  }

  // The report worked out from the rows themselves.
  std::vector<report_row> expected(report_kind kind, const report_filter &f) const {
    std::map<std::tuple<long long, long long>, report_row> groups;
    for (const access &a : rows) {
      if (f.from_date && a.date < f.from_date) continue;
      if (f.to_date && a.date > f.to_date) continue;
      if (!f.site.empty() && site_address(a.site) != f.site) continue;
      if (!f.workstation.empty() && ws_address(a.ws) != f.workstation) continue;
      if (!f.user.empty() && (a.user == 0 || "user" + std::to_string(a.user) != f.user)) continue;
      if (kind == report_kind::users && a.user == 0) continue;
      if (kind == report_kind::blocked && !a.violation) continue;
      std::tuple<long long, long long> key;
      switch (kind) {
        case report_kind::sites: key = {a.site, 0}; break;
        case report_kind::workstations: key = {a.ws, 0}; break;
        case report_kind::users: key = {a.user, 0}; break;
        case report_kind::pages: key = {a.page, 0}; break;
        case report_kind::blocked: key = {a.ws, a.site}; break;
        case report_kind::days: key = {a.date, 0}; break;
        case report_kind::hours: key = {a.date, a.time / 10000}; break;
        case report_kind::hosts: return {};  // its own test: the oracle has no host names
      }
      report_row &g = groups[key];
      const int64_t stamp = static_cast<int64_t>(a.date) * 1000000 + a.time;
      if (g.accesses == 0) {
        g.first = g.last = stamp;
        g.id = std::get<0>(key);
        if (kind == report_kind::blocked) g.id = a.site;
        if (kind == report_kind::sites || kind == report_kind::blocked)
          g.site = a.site < SITES ? site_address(a.site) : "";
        if (kind == report_kind::pages) {
          g.site = a.site < SITES ? site_address(a.site) : "";
          g.page = a.site < SITES ? "HTTP:/p" + std::to_string(a.page % 10) : "";
        }
        if (kind == report_kind::workstations || kind == report_kind::blocked)
          g.workstation = ws_address(a.ws);
        if (kind == report_kind::users) g.user = "user" + std::to_string(a.user);
        if (kind == report_kind::days || kind == report_kind::hours) {
          g.id = 0;
          g.date = a.date;
        }
        if (kind == report_kind::hours) g.hour = a.time / 10000;
      }
      g.accesses++;
      g.blocked += a.violation;
      g.first = std::min(g.first, stamp);
      g.last = std::max(g.last, stamp);
    }
    std::vector<std::pair<std::tuple<long long, long long>, report_row>> list(groups.begin(),
                                                                              groups.end());
    const bool timed = kind == report_kind::days || kind == report_kind::hours;
    if (!timed || f.top > 0) {
      std::stable_sort(list.begin(), list.end(), [kind](const auto &a, const auto &b) {
        if (kind == report_kind::blocked) return a.second.blocked > b.second.blocked;
        if (a.second.accesses != b.second.accesses) return a.second.accesses > b.second.accesses;
        if (kind == report_kind::days || kind == report_kind::hours) return false;
        return a.second.blocked > b.second.blocked;
      });
    }
    std::vector<report_row> out;
    for (auto &[key, row] : list) {
      if (kind == report_kind::hours) row.first = row.last = 0;
      out.push_back(row);
    }
    if (f.top > 0 && out.size() > static_cast<size_t>(f.top)) out.resize(f.top);
    return out;
  }
};

// The same tests on an SQLite file and on a PostgreSQL database.
class report_queries : public report_store, public ::testing::WithParamInterface<store_kind> {
 protected:
  void SetUp() override { open_store(GetParam()); }
};

INSTANTIATE_TEST_SUITE_P(Stores, report_queries,
                         ::testing::Values(store_kind::sqlite, store_kind::postgres),
                         [](const ::testing::TestParamInfo<store_kind> &info) {
                           return info.param == store_kind::sqlite ? "SQLite" : "PostgreSQL";
                         });

TEST_P(report_queries, EveryReportCountsWhatItsRowsHoldUnderEveryFilter) {
  check_every_report([this](report_kind kind, const report_filter &f) { return run(kind, f); });
}

// The reports' counts (made by the daily cleanup) with the accesses
// recorded since give what counting XRef gives, under every filter: per
// day, over every day, and the accesses after them of any day.
TEST_P(report_queries, TheCountsWithTheLaterAccessesGiveWhatXRefGives) {
  report_filter day;
  day.from_date = day.to_date = FIRST_DAY + 3;
  report_filter site;
  site.site = site_address(2);
  EXPECT_FALSE(reads_counts(report_kind::sites, {}));
  ASSERT_EQ(report_counts_rebuild(store), 1);
  for (report_kind kind : {report_kind::sites, report_kind::pages, report_kind::hours}) {
    EXPECT_TRUE(reads_counts(kind, {}));
    EXPECT_TRUE(reads_counts(kind, day));
    // A site's, a workstation's or a user's rows come through their index.
    EXPECT_FALSE(reads_counts(kind, site));
  }
  EXPECT_FALSE(reads_counts(report_kind::blocked, {}));
  check_every_report([this](report_kind kind, const report_filter &f) { return run(kind, f); });
  add_later_accesses();
  check_every_report([this](report_kind kind, const report_filter &f) { return run(kind, f); });
  // Made again, they hold the later accesses too.
  ASSERT_EQ(report_counts_rebuild(store), 1);
  check_every_report([this](report_kind kind, const report_filter &f) { return run(kind, f); });
}

// Counts that XRef no longer matches (rows removed by hand, or by a
// monitor that keeps no counts) are not read: the reports count XRef.
TEST_P(report_queries, CountsOfRowsRemovedSinceAreNotRead) {
  ASSERT_EQ(report_counts_rebuild(store), 1);
  add_later_accesses();
  std::string problem;
  // Keys were given in the order the rows were added, from 1.
  ASSERT_EQ(db_run_script(store, "DELETE FROM XRef WHERE ID % 7 = 3", &problem), 1) << problem;
  std::vector<access> kept;
  for (size_t i = 0; i < rows.size(); ++i)
    if ((i + 1) % 7 != 3) kept.push_back(rows[i]);
  rows = kept;
  check_every_report([this](report_kind kind, const report_filter &f) { return run(kind, f); });
  // An empty ReportCounted, or two rows in it, are no counts either.
  ASSERT_EQ(report_counts_rebuild(store), 1);
  ASSERT_EQ(db_run_script(store, "INSERT INTO ReportCounted SELECT * FROM ReportCounted", &problem),
            1)
      << problem;
  EXPECT_FALSE(reads_counts(report_kind::sites, {}));
  ASSERT_EQ(db_run_script(store, "DELETE FROM ReportCounted", &problem), 1) << problem;
  EXPECT_FALSE(reads_counts(report_kind::sites, {}));
  check_every_report([this](report_kind kind, const report_filter &f) { return run(kind, f); });
}

// Reports run together give what each gives alone: those of one date
// range share the later accesses, the others (a site's, the blocked
// report) run as ever; more than one statement's worth of them too.
TEST_P(report_queries, ReportsRunTogetherGiveWhatEachGivesAlone) {
  ASSERT_EQ(report_counts_rebuild(store), 1);
  add_later_accesses();
  report_filter day;
  day.from_date = day.to_date = FIRST_DAY + DAYS - 1;
  report_filter day_top = day;
  day_top.top = 4;
  report_filter site;
  site.site = site_address(3);
  report_filter from;
  from.from_date = FIRST_DAY + 2;
  const std::vector<report_request> requests = {
      {report_kind::hours, day},        {report_kind::days, {}},
      {report_kind::sites, day_top},    {report_kind::workstations, day_top},
      {report_kind::users, day_top},    {report_kind::users, from},
      {report_kind::pages, site},       {report_kind::blocked, day},
      {report_kind::pages, from},       {report_kind::sites, {}},
      {report_kind::hours, from},       {report_kind::days, day},
  };
  std::vector<std::vector<report_row>> together;
  std::string error;
  ASSERT_EQ(run_reports_db(store, requests, &together, &error), 1) << error;
  ASSERT_EQ(together.size(), requests.size());
  for (size_t i = 0; i < requests.size(); ++i) {
    SCOPED_TRACE("request " + std::to_string(i) + ": " + report_name(requests[i].kind));
    const std::vector<report_row> want = expected(requests[i].kind, requests[i].filter);
    ASSERT_EQ(together[i].size(), want.size());
    for (size_t k = 0; k < want.size(); ++k) EXPECT_EQ(describe(together[i][k]), describe(want[k]));
  }
}

TEST_P(report_queries, NamesComeFromTheRowsAsStored) {
  report_filter f;
  f.site = site_address(2);
  const auto sites = run(report_kind::sites, f);
  ASSERT_EQ(sites.size(), 1u);
  EXPECT_EQ(sites[0].site_name, "site '2'|\xc3\xa9");
  f = {};
  f.workstation = ws_address(4);
  const auto ws = run(report_kind::workstations, f);
  ASSERT_EQ(ws.size(), 1u);
  EXPECT_EQ(ws[0].workstation_name, "pc4");
}

// A filter's text is a value, never part of the statement.
TEST_P(report_queries, AFilterTextThatLooksLikeSqlMatchesNothing) {
  for (const char *text : {"' OR '1'='1", "user1' --", "203.0.113.1' --",
                           "x'); DROP TABLE XRef; --", "$1", "?"}) {
    SCOPED_TRACE(text);
    report_filter f;
    f.user = text;
    EXPECT_TRUE(run(report_kind::sites, f).empty());
    f = {};
    f.site = text;
    EXPECT_TRUE(run(report_kind::hours, f).empty());
    f.user = text;
    EXPECT_TRUE(run(report_kind::sites, f).empty());
  }
  int64_t count = -1;
  ASSERT_EQ(db_open_table("SELECT COUNT(*) FROM XRef", "Count failed @test", store), 1);
  ASSERT_EQ(db_getint64_at(store, 0, &count), 1);
  db_close_table(store);
  EXPECT_EQ(count, static_cast<int64_t>(rows.size()));
}

// A statement the store refuses fails the report, which says which step
// failed and leaves no rows; the next report runs as ever.
TEST_P(report_queries, ARefusedStatementFailsTheReportAlone) {
  report_filter day;  // on SQLite the range's counts come first
  day.from_date = day.to_date = FIRST_DAY + 3;
  for (const report_filter &f : {report_filter{}, day}) {
    std::vector<report_row> out = {report_row{}};
    std::string error;
    db_fail_next(1);
    EXPECT_EQ(run_report_db(store, report_kind::sites, f, &out, &error), 0);
    EXPECT_FALSE(error.empty());
    EXPECT_TRUE(out.empty());
    EXPECT_FALSE(run(report_kind::sites, f).empty());
  }
  // Without the table of its names a report's rows are counted, but
  // not given.
  std::string problem;
  ASSERT_EQ(db_run_script(store, "ALTER TABLE Pages RENAME TO Pages_gone", &problem), 1) << problem;
  std::vector<report_row> out;
  std::string error;
  EXPECT_EQ(run_report_db(store, report_kind::pages, {}, &out, &error), 0);
  EXPECT_NE(error.find("names"), std::string::npos) << error;
  EXPECT_TRUE(out.empty());
  EXPECT_FALSE(run(report_kind::sites, {}).empty());
}

// The plans the speed depends on, on SQLite: the rows are read in the
// order the store holds them, nothing is sorted by SQL, a narrow date
// range and a site, workstation or user go through their index, and a
// wide range reads the table rather than fetching most of it through the
// day index. The statement is the one the runner reads with.
class report_plans : public report_store {
 protected:
  sqlite3 *file = nullptr;
  void SetUp() override {
    open_store(store_kind::sqlite);
    ASSERT_EQ(sqlite3_open_v2(t.db_path.c_str(), &file, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  }
  void TearDown() override {
    sqlite3_close(file);
    report_store::TearDown();
  }

  // SQLite's plan, one line a step, indented by depth.
  std::string plan_of(report_kind kind, const report_filter &f) {
    std::vector<std::string> plan;
    std::string error;
    EXPECT_EQ(explain_report(store, file, kind, f, &plan, &error), 1) << error;
    std::string all;
    for (const std::string &step : plan) all += step + "\n";
    return all;
  }
};

TEST_F(report_plans, ReportsReadTheirRowsWithoutSortingThem) {
  report_filter narrow;
  narrow.from_date = narrow.to_date = FIRST_DAY;
  report_filter wide;
  wide.from_date = FIRST_DAY + 2;
  wide.to_date = FIRST_DAY + 9;
  report_filter site;
  site.site = site_address(2);
  site.from_date = FIRST_DAY;  // the site's index, the days checked on its rows
  report_filter ws;
  ws.workstation = ws_address(1);
  report_filter user;
  user.user = "user1";
  const std::pair<report_filter, const char *> plans[] = {
      {{}, "SCAN x"},
      {narrow, "SEARCH x USING INDEX XRef_DateInt (DateInt>? AND DateInt<?)"},
      {wide, "SCAN x"},
      {site, "SEARCH x USING INDEX XRef_SiteId (SiteId=?)"},
      {ws, "SEARCH x USING INDEX XRef_WorkStationId (WorkStationId=?)"},
      {user, "SEARCH x USING INDEX XRef_UserId (UserId=?)"},
  };
  const report_kind kinds[] = {report_kind::sites, report_kind::pages, report_kind::blocked,
                               report_kind::hours};
  for (report_kind kind : kinds) {
    for (const auto &[filter, step] : plans) {
      const std::string plan = plan_of(kind, filter);
      SCOPED_TRACE(std::string(report_name(kind)) + ": " + plan);
      EXPECT_EQ(plan.rfind(step, 0), 0u);
      EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos);
    }
  }
}

TEST(report_names, EveryReportHasAName) {
  for (const char *name : {"sites", "workstations", "users", "pages", "blocked", "days", "hours"}) {
    report_kind kind;
    ASSERT_EQ(report_kind_from_name(name, &kind), 1) << name;
    EXPECT_STREQ(report_name(kind), name);
  }
  report_kind kind;
  EXPECT_EQ(report_kind_from_name("Sites", &kind), 0);
  EXPECT_EQ(report_kind_from_name("", &kind), 0);
}

}  // namespace
