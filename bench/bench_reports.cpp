// The reports on a busy network's store: 1 600 000 access rows over 14
// days from 500 workstations to 20 000 sites (about 100 000 pages, 400
// users, one access in twenty blocked, site popularity steeply skewed, as
// on a real network). Each report is timed without a filter (all 14 days,
// every row), for one day, one week and every day but the first, for one
// site (also on one day), one workstation and one user, and ranked with
// --top 20; then every page of vantrel-web and its API answer, made by
// the web's own code (its data from the store, then the HTML or the JSON
// text). The goal is under 0.5 s for each, and every line says whether it
// is under. The reports run as the tools run them, through the store's
// database library (run_report_db). The query plans SQLite makes for the
// statement the runner reads with are printed, to show what each kind of
// filter reads.
//
// The store is made once, straight through SQLite in one transaction with
// prepared statements, and kept in the build folder (bench-data/) under a
// name that holds a hash of the schema, so reruns start at once and a
// changed schema makes a new one. The reports' counts are made after the
// 13th day, by the daily cleanup's own statements, so the reports read the
// last day's accesses from XRef beside them, as at the end of a day.
// Addresses are from the benchmarking range 198.18.0.0/15; nothing is sent
// anywhere.
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/paths.h"
#include "reports/reports.h"
#include "sqlite_direct.h"
#include "store/db.h"
#include "store/report_counts.h"
#include "store/schema_text.h"
#include "support/report_plan.h"
#if VANTREL_BENCH_WEB
#include <sys/socket.h>
#include <sys/un.h>

#include "pages.h"
#include "proto/console_records.h"
#endif

namespace {

using clock_type = std::chrono::steady_clock;

constexpr long XREF_ROWS = 1600000;
constexpr int DAYS = 14;
constexpr int FIRST_DAY = 20260601;  // to 20260614
constexpr int WORKSTATIONS = 500;
constexpr int SITES = 20000;
constexpr int USERS = 400;
constexpr int MAX_PAGES_PER_SITE = 9;  // 1 to 9, 5 on average
constexpr int RUNS = 5;                // per case; the median is printed
constexpr double GOAL_MS = 500;
// The hosts report has no counts to read: it reads a few columns of every
// access row asked for.
constexpr double HOSTS_GOAL_MS = 1000;
// Raised whenever the fill below changes, so a kept store is made anew.
constexpr int FILL_VERSION = 2;

struct rng {
  unsigned long long s = 0x9e3779b97f4a7c15ull;
  unsigned long long next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  }
  double unit() { return static_cast<double>(next() >> 11) / 9007199254740992.0; }
};

std::string site_address(int s) {  // 198.18.0.1 on, 1-based
  return "198.18." + std::to_string(s / 250) + "." + std::to_string(s % 250 + 1);
}
std::string workstation_address(int w) {
  return "198.19." + std::to_string(w / 250) + "." + std::to_string(w % 250 + 1);
}
int pages_of(int s) { return 1 + s % MAX_PAGES_PER_SITE; }
int first_page_of(int s) {  // PageIds are handed out site after site
  // Sum of pages_of(1..s-1), in closed form over whole cycles of nine.
  const int before = s - 1;
  const int cycles = before / MAX_PAGES_PER_SITE;
  int sum = cycles * (MAX_PAGES_PER_SITE * (MAX_PAGES_PER_SITE + 1) / 2);
  for (int k = cycles * MAX_PAGES_PER_SITE + 1; k <= before; ++k) sum += pages_of(k);
  return sum + 1;
}

struct bound_insert {
  sqlite3 *db;
  sqlite3_stmt *st;
  int index = 1;
  bound_insert &num(long long v) {
    sqlite3_bind_int64(st, index++, v);
    return *this;
  }
  bound_insert &text(const std::string &v) {
    sqlite3_bind_text(st, index++, v.c_str(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  void run() {
    direct_step_done(db, st, "fill");
    sqlite3_reset(st);
    index = 1;
  }
};

// The reports' counts, made by the daily cleanup's own statements
// through the store's library.
void count_reports(const std::string &path) {
  DBENG engine = nullptr;
  DBHANDLE db = nullptr;
  if (!db_init_englog(&engine, nullptr) || !db_init_db(engine, path.c_str(), &db) ||
      !report_counts_rebuild(db)) {
    std::fprintf(stderr, "cannot count the reports of %s: %s\n", path.c_str(),
                 db_last_failure(db).reason.c_str());
    std::exit(1);
  }
  db_close_db(&db);
  db_close_eng(&engine);
}

void fill_store(const std::string &path) {
  sqlite3 *db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) {
    std::fprintf(stderr, "cannot make %s\n", path.c_str());
    std::exit(1);
  }
  // Only the fill runs without a journal: a half-made file is removed.
  direct_exec(db, "PRAGMA journal_mode=OFF", "fill");
  direct_exec(db, "PRAGMA synchronous=OFF", "fill");
  direct_exec(db, "PRAGMA cache_size=-262144", "fill");
  direct_exec(db, kw_schema_sql, "fill");
  direct_exec(db, "BEGIN", "fill");

  bound_insert site{db, direct_prepare(db,
                                       "INSERT INTO Sites (SiteId, SiteAddress, SiteName, "
                                       "UsageLevel, DateInt) VALUES (?, ?, ?, ?, ?)",
                                       "fill")};
  bound_insert page{db, direct_prepare(db,
                                       "INSERT INTO Pages (PageId, SiteId, PageTitle, DateInt) "
                                       "VALUES (?, ?, ?, ?)",
                                       "fill")};
  // Most sites are reached by two names (HostIds 2s-1 and 2s), one in
  // seven by none.
  bound_insert host{db, direct_prepare(db,
                                       "INSERT INTO Hosts (HostId, SiteId, HostName, DateInt) "
                                       "VALUES (?, ?, ?, ?)",
                                       "fill")};
  for (int s = 1; s <= SITES; ++s) {
    if (s % 7 != 0) {
      host.num(2 * s - 1).num(s).text("www.site" + std::to_string(s) + ".example")
          .num(FIRST_DAY).run();
      host.num(2 * s).num(s).text("site" + std::to_string(s) + ".example").num(FIRST_DAY).run();
    }
    site.num(s).text(site_address(s)).text("www.site" + std::to_string(s) + ".example")
        .num(s % 50 == 0 ? 2 : 1).num(FIRST_DAY + DAYS - 1).run();
    for (int p = 0; p < pages_of(s); ++p)
      page.num(first_page_of(s) + p).num(s)
          .text("HTTP:/section" + std::to_string(p) + "/index.html").num(FIRST_DAY).run();
  }
  bound_insert ws{db, direct_prepare(db,
                                     "INSERT INTO Workstations (WorkstationId, "
                                     "WorkstationAddress, WorkstationName, LType, DateInt) "
                                     "VALUES (?, ?, ?, 'L', ?)",
                                     "fill")};
  for (int w = 1; w <= WORKSTATIONS; ++w)
    ws.num(w).text(workstation_address(w)).text("pc" + std::to_string(w))
        .num(FIRST_DAY + DAYS - 1).run();
  bound_insert user{db, direct_prepare(db,
                                       "INSERT INTO Users (UserId, Name, Password, "
                                       "CapabilityCode, SetupType) VALUES (?, ?, ?, 256, 2)",
                                       "fill")};
  for (int u = 1; u <= USERS; ++u) {
    const std::string name = "user" + std::to_string(u);
    user.num(u).text(name).text(name).run();
  }

  // Rows in time order, as the monitor writes them: a working day from
  // 07:00 to 19:00 for each of the 14 days. A workstation's user is the
  // same all along; one workstation in five has none.
  bound_insert xref{db, direct_prepare(db,
                                       "INSERT INTO XRef (WorkStationId, SiteId, PageId, UserId, "
                                       "ProxyId, Violation, DateInt, TimeInt, HostId) VALUES (?, ?, "
                                       "?, ?, 0, ?, ?, ?, ?)",
                                       "fill")};
  rng r;
  const long per_day = XREF_ROWS / DAYS;
  // The last day's rows come after the reports' counts are made, as the
  // day's accesses follow the night's cleanup: the reports read them from
  // XRef (a whole day of them, the most there is before the next night).
  const long counted = per_day * (DAYS - 1);
  for (long i = 0; i < XREF_ROWS; ++i) {
    if (i == counted) {
      direct_exec(db, "COMMIT", "fill");
      count_reports(path);
      direct_exec(db, "BEGIN", "fill");
    }
    const int day = static_cast<int>(std::min<long>(i / per_day, DAYS - 1));
    const long in_day = i - day * per_day;
    const int seconds = 7 * 3600 + static_cast<int>(in_day * (12L * 3600) / per_day);
    const int time = seconds / 3600 * 10000 + seconds / 60 % 60 * 100 + seconds % 60;
    const double u = r.unit();
    const int s = 1 + std::min(SITES - 1, static_cast<int>(SITES * u * u * u));
    const int w = 1 + static_cast<int>(r.next() % WORKSTATIONS);
    const int p = first_page_of(s) + static_cast<int>(r.next() % pages_of(s));
    const int user_id = w % 5 == 0 ? 0 : 1 + w % USERS;
    const bool blocked = s % 50 == 0 || r.next() % 40 == 0;
    const int host_id = s % 7 == 0 ? 0 : 2 * s - 1 + (i % 4 == 0 ? 1 : 0);
    xref.num(w).num(s).num(p).num(user_id).num(blocked ? 1 : 0).num(FIRST_DAY + day).num(time)
        .num(host_id).run();
  }
  for (sqlite3_stmt *st : {host.st, site.st, page.st, ws.st, user.st, xref.st}) sqlite3_finalize(st);
  direct_exec(db, "COMMIT", "fill");
  // The monitor's stores are WAL stores.
  direct_exec(db, "PRAGMA journal_mode=WAL", "fill");
  sqlite3_close(db);
}

std::string kept_store_path() {
  char exe[4096];
  std::string dir = ".";
  if (program_file_path(exe, sizeof exe)) dir = std::filesystem::path(exe).parent_path().string();
  // FNV-1a over the schema and the fill's version.
  unsigned long long h = 1469598103934665603ull;
  auto mix = [&h](const char *p) {
    for (; *p; ++p) h = (h ^ static_cast<unsigned char>(*p)) * 1099511628211ull;
  };
  mix(kw_schema_sql);
  mix(std::to_string(FILL_VERSION).c_str());
  char name[64];
  std::snprintf(name, sizeof name, "reports-%016llx.mdb", h);
  const std::string data = dir + "/../bench-data";
  std::filesystem::create_directories(data);
  return data + "/" + name;
}

std::string ready_store() {
  const std::string path = kept_store_path();
  struct stat st{};
  if (stat(path.c_str(), &st) == 0) {
    std::printf("store: %s (kept from an earlier run)\n", path.c_str());
    return path;
  }
  const std::string partial = path + ".partial";
  std::filesystem::remove(partial);
  std::printf("store: making %s ...\n", path.c_str());
  std::fflush(stdout);
  const auto start = clock_type::now();
  fill_store(partial);
  std::filesystem::rename(partial, path);
  std::printf("store: made in %.1f s\n",
              std::chrono::duration<double>(clock_type::now() - start).count());
  return path;
}

struct bench_case {
  const char *label;
  report_filter filter;
};

double time_once(DBHANDLE db, report_kind kind, const report_filter &f, size_t *rows) {
  std::vector<report_row> out;
  std::string error;
  const auto start = clock_type::now();
  if (!run_report_db(db, kind, f, &out, &error)) {
    std::fprintf(stderr, "report %s failed: %s: %s\n", report_name(kind), error.c_str(),
                 db_last_failure(db).reason.c_str());
    std::exit(1);
  }
  *rows = out.size();
  return std::chrono::duration<double, std::milli>(clock_type::now() - start).count();
}

}  // namespace

int main() {
  const std::string path = ready_store();
  // The reports through the library, read-only as the web opens the
  // store; the plans asked of SQLite itself.
  DBENG engine = nullptr;
  DBHANDLE db = nullptr;
  db_open_options read_only;
  read_only.read_only = true;
  if (!db_init_englog(&engine, nullptr) || !db_init_db(engine, path.c_str(), &db, read_only)) {
    std::fprintf(stderr, "cannot open %s: %s\n", path.c_str(),
                 db_last_failure(nullptr).reason.c_str());
    return 1;
  }
  sqlite3 *file = nullptr;
  if (sqlite3_open_v2(path.c_str(), &file, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "cannot open %s\n", path.c_str());
    return 1;
  }

  report_filter one_day;
  one_day.from_date = one_day.to_date = FIRST_DAY + 9;
  report_filter one_week;  // half the accesses: read by the group's index
  one_week.from_date = FIRST_DAY;
  one_week.to_date = FIRST_DAY + 6;
  // Every day but the first: the counts of thirteen days, not those over
  // all of them (the most per-day counts a report of this store reads).
  report_filter but_first;
  but_first.from_date = FIRST_DAY + 1;
  report_filter one_site;
  one_site.site = site_address(3);  // a popular one
  report_filter one_site_day = one_site;
  one_site_day.from_date = one_site_day.to_date = FIRST_DAY + 9;
  report_filter one_ws;
  one_ws.workstation = workstation_address(17);
  report_filter one_user;
  one_user.user = "user17";
  report_filter top;
  top.top = 20;
  const bench_case cases[] = {
      {"all 14 days", {}},         {"one day", one_day},           {"one week", one_week},
      {"13 of 14 days", but_first},
      {"one site", one_site},      {"one site, a day", one_site_day},
      {"one workstation", one_ws}, {"one user", one_user},         {"--top 20", top},
  };
  const report_kind kinds[] = {report_kind::sites,   report_kind::workstations,
                               report_kind::users,   report_kind::pages,
                               report_kind::blocked, report_kind::days,
                               report_kind::hours,   report_kind::hosts};

  std::printf("%ld access rows, %d days, %d workstations, %d sites; median of %d runs, goal "
              "under %.0f ms each\n\n",
              XREF_ROWS, DAYS, WORKSTATIONS, SITES, RUNS, GOAL_MS);
  double worst = 0, hosts_worst = 0;
  std::string worst_name;
  for (report_kind kind : kinds) {
    const bool hosts = kind == report_kind::hosts;
    const double goal = hosts ? HOSTS_GOAL_MS : GOAL_MS;
    std::printf("report %s\n", report_name(kind));
    for (const bench_case &c : cases) {
      std::vector<double> ms;
      size_t rows = 0;
      for (int i = 0; i < RUNS; ++i) ms.push_back(time_once(db, kind, c.filter, &rows));
      std::sort(ms.begin(), ms.end());
      const double median = ms[RUNS / 2];
      if (hosts) {
        hosts_worst = std::max(hosts_worst, median);
      } else if (median > worst) {
        worst = median;
        worst_name = std::string("report ") + report_name(kind) + ", " + c.label;
      }
      std::printf("  %-17s %8.1f ms  %-5s (%zu rows)\n", c.label, median,
                  median < goal ? "under" : "OVER", rows);
    }
    std::vector<std::string> plan;
    std::string error;
    if (!explain_report(db, file, kind, {}, &plan, &error)) {
      std::fprintf(stderr, "plan of %s failed: %s\n", report_name(kind), error.c_str());
      return 1;
    }
    std::printf("  plan (all 14 days):\n");
    for (const std::string &line : plan) std::printf("    %s\n", line.c_str());
    std::printf("\n");
  }
  // The filters choose how the rows are read, the same for every report.
  std::printf("plans of the sites report by filter:\n");
  for (const bench_case &c : cases) {
    std::vector<std::string> plan;
    std::string error;
    if (!explain_report(db, file, report_kind::sites, c.filter, &plan, &error)) {
      std::fprintf(stderr, "plan failed: %s\n", error.c_str());
      return 1;
    }
    std::printf("  %-17s", c.label);
    for (size_t i = 0; i < plan.size(); ++i)
      std::printf("%s%s\n", i ? "                     " : " ", plan[i].c_str());
  }
  std::printf("\n");

  // The web's answers, as the reports each runs through run_report_db
  // (tools/web: pages_dashboard.cpp, pages_reports.cpp, pages_entities.cpp).
  struct web_step {
    report_kind kind;
    report_filter filter;
  };
  struct web_case {
    const char *label;
    std::vector<web_step> steps;
  };
  report_filter day_top = one_day;
  day_top.top = 10;
  report_filter list_top;
  list_top.top = 50;
  report_filter site_top = one_site;
  site_top.top = 50;
  report_filter ws_top = one_ws;
  ws_top.top = 50;
  report_filter user_top = one_user;
  user_top.top = 50;
  const web_case web_cases[] = {
      {"/ (dashboard)",
       {{report_kind::hours, one_day},
        {report_kind::days, {}},
        {report_kind::sites, day_top},
        {report_kind::workstations, day_top},
        {report_kind::users, day_top}}},
      {"/sites", {{report_kind::sites, list_top}}},
      {"/pages", {{report_kind::pages, list_top}}},
      {"/blocked", {{report_kind::blocked, list_top}}},
      {"/days", {{report_kind::days, {}}}},
      {"/hours", {{report_kind::hours, {}}}},
      {"/site/ADDR", {{report_kind::days, one_site}, {report_kind::pages, site_top}}},
      {"/workstation/ADDR", {{report_kind::days, one_ws}, {report_kind::sites, ws_top}}},
      {"/user/ID", {{report_kind::days, one_user}, {report_kind::sites, user_top}}},
  };
  std::printf("web pages and API answers (their reports; median of %d runs)\n", RUNS);
  for (const web_case &c : web_cases) {
    std::vector<double> ms;
    for (int i = 0; i < RUNS; ++i) {
      double total = 0;
      size_t rows = 0;
      for (const web_step &step : c.steps) total += time_once(db, step.kind, step.filter, &rows);
      ms.push_back(total);
    }
    std::sort(ms.begin(), ms.end());
    const double median = ms[RUNS / 2];
    if (median > worst) {
      worst = median;
      worst_name = std::string("the reports of ") + c.label;
    }
    std::printf("  %-19s %8.1f ms  %s\n", c.label, median, median < GOAL_MS ? "under" : "OVER");
  }
  std::printf("\n");
#if VANTREL_BENCH_WEB
  // Every page and API answer of vantrel-web as its route makes it: the
  // page's data from the store (its own connection, opened read-only as
  // the web opens it), then its HTML or the API's JSON text. The last day
  // is the one the counts do not hold yet.
  struct web_route {
    const char *label;
    void (*data)(const web_request &, web_answer *);
    std::string (*html)(const json &, const web_request &);
    web_params params;
    std::string path_arg;
  };
  web_config config;
  config.store = path;
  const std::string last_day = "2026-06-14", counted_day = "2026-06-10";
  const web_route routes[] = {
      {"/ (dashboard, the last day)", dashboard_data, dashboard_html, {{"day", last_day}}, ""},
      {"/ (dashboard, a counted day)", dashboard_data, dashboard_html, {{"day", counted_day}}, ""},
      {"/sites", report_data_of<report_kind::sites>, report_html_of<report_kind::sites>, {}, ""},
      {"/sites?from&to (a week)", report_data_of<report_kind::sites>,
       report_html_of<report_kind::sites>, {{"from", "2026-06-01"}, {"to", "2026-06-07"}}, ""},
      {"/workstations", report_data_of<report_kind::workstations>,
       report_html_of<report_kind::workstations>, {}, ""},
      {"/users", report_data_of<report_kind::users>, report_html_of<report_kind::users>, {}, ""},
      {"/pages", report_data_of<report_kind::pages>, report_html_of<report_kind::pages>, {}, ""},
      {"/pages?from&to (a week)", report_data_of<report_kind::pages>,
       report_html_of<report_kind::pages>, {{"from", "2026-06-01"}, {"to", "2026-06-07"}}, ""},
      {"/pages?top=1000", report_data_of<report_kind::pages>,
       report_html_of<report_kind::pages>, {{"top", "1000"}}, ""},
      {"/blocked", report_data_of<report_kind::blocked>, report_html_of<report_kind::blocked>, {},
       ""},
      {"/days", report_data_of<report_kind::days>, report_html_of<report_kind::days>, {}, ""},
      {"/hours", report_data_of<report_kind::hours>, report_html_of<report_kind::hours>, {}, ""},
      {"/site/ADDR (the busiest)", site_data, site_html, {}, site_address(1)},
      {"/workstation/ADDR", workstation_data, workstation_html, {}, workstation_address(17)},
      {"/user/ID", user_data, user_html, {}, "18"},
      {"/live", live_data, live_html, {}, ""},
      {"/policy", policy_data, policy_html, {}, ""},
  };
  // The policy page says whether the monitor runs by its console pipe,
  // and waits out the moment between two consoles when it finds none: a
  // pipe of its own, in a runtime folder of its own, stands for a running
  // monitor; the page without one is timed last, beside the goal.
  char runtime[] = "/tmp/vantrel-bench-reports-XXXXXX";
  if (!mkdtemp(runtime)) {
    std::perror("mkdtemp");
    return 1;
  }
  setenv("VANTREL_RUNTIME_DIR", runtime, 1);
  std::filesystem::create_directories(std::string(runtime) + "/pipe");
  const std::string pipe_file = pipe_path(CONSOLE_PIPE_NAME);
  const int pipe_fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un pipe_addr{};
  pipe_addr.sun_family = AF_UNIX;
  std::snprintf(pipe_addr.sun_path, sizeof pipe_addr.sun_path, "%s", pipe_file.c_str());
  if (pipe_fd < 0 ||
      bind(pipe_fd, reinterpret_cast<const sockaddr *>(&pipe_addr), sizeof pipe_addr) != 0) {
    std::perror("console pipe");
    return 1;
  }
  size_t answer_bytes = 0;
  std::printf("vantrel-web pages (data + HTML) and API answers (data + JSON text); median of %d "
              "runs, goal under %.0f ms each\n",
              RUNS, GOAL_MS);
  const web_route no_monitor = {"/policy (no monitor running)", policy_data, policy_html, {}, ""};
  std::vector<const web_route *> order;
  for (const web_route &route : routes) order.push_back(&route);
  order.push_back(&no_monitor);
  for (const web_route *each : order) {
    const web_route &route = *each;
    if (each == &no_monitor) {
      close(pipe_fd);
      std::filesystem::remove_all(runtime);
    }
    std::vector<double> page_ms, api_ms;
    for (int i = 0; i < RUNS; ++i) {
      for (bool api : {false, true}) {
        web_request r;
        r.config = &config;
        r.params = &route.params;
        r.path_arg = route.path_arg;
        r.path = route.label;
        web_answer a;
        const auto start = clock_type::now();
        route.data(r, &a);
        if (a.status != 200) {
          std::fprintf(stderr, "%s: %d %s\n", route.label, a.status, a.error.c_str());
          return 1;
        }
        const size_t bytes = api ? json_text(a.data).size() : route.html(a.data, r).size();
        const double took =
            std::chrono::duration<double, std::milli>(clock_type::now() - start).count();
        answer_bytes += bytes;
        (api ? api_ms : page_ms).push_back(took);
      }
    }
    for (auto *ms : {&page_ms, &api_ms}) {
      std::sort(ms->begin(), ms->end());
      const double median = (*ms)[RUNS / 2];
      // Its wait is for the monitor's pipe, not for the store.
      if (each == &no_monitor) continue;
      if (median > worst) {
        worst = median;
        worst_name = route.label;
      }
    }
    const double page = page_ms[RUNS / 2], api = api_ms[RUNS / 2];
    std::printf("  %-30s page %8.1f ms %-5s  /api %8.1f ms %s%s\n", route.label, page,
                page < GOAL_MS ? "under" : "OVER", api, api < GOAL_MS ? "under" : "OVER",
                each == &no_monitor ? "  (a wait of 600 ms for the monitor's pipe; not judged)"
                                    : "");
  }
  std::printf("(%zu bytes of answers)\n\n", answer_bytes);
#endif
  std::printf("slowest: %s: %.1f ms (goal: under %.0f ms) -> %s\n", worst_name.c_str(), worst,
              GOAL_MS, worst < GOAL_MS ? "met" : "NOT met");
  sqlite3_close(file);
  db_close_db(&db);
  db_close_eng(&engine);
  std::printf("slowest report hosts: %.1f ms (goal: under %.0f ms) -> %s\n", hosts_worst,
              HOSTS_GOAL_MS, hosts_worst < HOSTS_GOAL_MS ? "met" : "NOT met");
  return worst < GOAL_MS && hosts_worst < HOSTS_GOAL_MS ? 0 : 1;
}
