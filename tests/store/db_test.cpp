// The database library over a store made from the schema: bound texts,
// column reads, failures and their log lines, one result set walked while
// statements run, refused opens, and the statement cache.
#include "store/db.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/logit.h"
#include "support/temp_install.h"

namespace fs = std::filesystem;

namespace {

std::vector<std::string> log_messages(const std::string &path) {
  std::vector<std::string> out;
  std::istringstream in(read_whole_file(path));
  // Every line starts "YYYY-MM-DD HH:MM:SS ".
  for (std::string line; std::getline(in, line);) out.push_back(line.size() >= 20 ? line.substr(20) : line);
  return out;
}

std::set<std::string> names_in(const std::string &dir) {
  std::set<std::string> names;
  for (const auto &e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

std::string fmt(const char *f, int n) {
  char buf[160];
  std::snprintf(buf, sizeof buf, f, n);
  return buf;
}

struct DbTest : ::testing::Test {
  temp_install inst;
  std::string log_path = inst.root + "/err.log";
  LOGHANDLE log = nullptr;
  DBENG eng = nullptr;
  DBHANDLE db = nullptr;

  void SetUp() override {
    log = logit_init(log_path.c_str(), 1);
    ASSERT_NE(log, nullptr);
    ASSERT_TRUE(db_init_englog(&eng, log));
    ASSERT_TRUE(db_init_db(eng, inst.db_path.c_str(), &db));
  }
  void TearDown() override {
    db_fail_next(0);
    db_close_db(&db);
    db_close_eng(&eng);
    logit_close(&log);
  }

  // A Sites row as the service inserts it; returns its key.
  int32_t add_site(std::string_view address, std::string_view name) {
    EXPECT_TRUE(db_exec_query("INSERT INTO Sites (SiteAddress,SiteName,UsageLevel,MonitorLevel,"
                              "FirstDate,DateInt,FirstTime,TimeInt,Proxy) "
                              "VALUES (?,?,1,1,20240101,20240101,120000,120000,0)",
                              "Insert Failed @add_site", db, {address, name}));
    int32_t id = -1;
    if (db_open_table("SELECT SiteId FROM Sites WHERE SiteAddress = ?", "Select failed @add_site", db,
                      {address}) &&
        !db_eof(db))
      db_getint(db, "SiteId", &id);
    db_close_table(db);
    return id;
  }
};

TEST_F(DbTest, OpensInWriteAheadModeAndLeavesNoJournalFilesOnClose) {
  EXPECT_EQ(inst.query_text("PRAGMA journal_mode"), "wal");
  add_site("203.0.113.1", "one.example");
  db_close_db(&db);
  EXPECT_EQ(db, nullptr);
  EXPECT_FALSE(fs::exists(inst.db_path + "-wal"));
  EXPECT_FALSE(fs::exists(inst.db_path + "-shm"));
  EXPECT_EQ(inst.query_int("SELECT count(*) FROM Sites"), 1);
  db_close_db(&db);  // a second close of a nulled handle is harmless
}

TEST_F(DbTest, ColumnNamesMatchInAnyLetterCase) {
  ASSERT_TRUE(db_exec_query("INSERT INTO Sites (SiteAddress,SiteName,UsageLevel) VALUES (?,?,2)",
                            "Insert Failed @test", db, {"203.0.113.7", "seven.example"}));
  ASSERT_TRUE(db_open_table("SELECT * FROM sites WHERE siteaddress = ?", "Select failed @test", db,
                            {"203.0.113.7"}));
  ASSERT_FALSE(db_eof(db));
  for (const char *name : {"UsageLevel", "Usagelevel", "USAGELEVEL"}) {
    int32_t v = -1;
    EXPECT_TRUE(db_getint(db, name, &v)) << name;
    EXPECT_EQ(v, 2) << name;
  }
  int32_t a = -1, b = -2;
  EXPECT_TRUE(db_getint(db, "SiteId", &a));
  EXPECT_TRUE(db_getint(db, "SITEID", &b));
  EXPECT_EQ(a, b);
  char name[68];
  EXPECT_TRUE(db_getchar(db, "Sitename", name, sizeof name));
  EXPECT_STREQ(name, "seven.example");
  db_close_table(db);
}

TEST_F(DbTest, HostileTextsRoundTripUnchangedAsBoundValues) {
  const std::vector<std::string> texts = {
      "O'Brien's \"quoted\" site",
      "100% %s %n %d%%",
      "back\\slash\\ and \\' too",
      "'; DROP TABLE Sites; --",
      "\"); DELETE FROM Sites WHERE (\"1\"=\"1",
      "",
      "caf\xc3\xa9 \xe2\x82\xac",
  };
  for (const auto &t : texts) {
    SCOPED_TRACE(t);
    std::string address = "addr:" + t;  // the lookup key holds the hostile text too
    ASSERT_TRUE(db_exec_query("INSERT INTO Sites (SiteAddress,SiteName) VALUES (?,?)",
                              "Insert Failed @test", db, {address, t}));
    ASSERT_TRUE(db_open_table("SELECT SiteName FROM Sites WHERE SiteAddress = ?",
                              "Select failed @test", db, {address}));
    ASSERT_FALSE(db_eof(db));
    char back[256] = "junk";
    EXPECT_TRUE(db_getchar(db, "SiteName", back, sizeof back));
    EXPECT_EQ(std::string(back), t);
    db_nextrec(db);
    EXPECT_TRUE(db_eof(db)) << "exactly one row matches";
    db_close_table(db);
  }
  EXPECT_EQ(inst.query_int("SELECT count(*) FROM Sites"), static_cast<long long>(texts.size()));
  EXPECT_EQ(inst.query_text("SELECT typeof(SiteName) FROM Sites WHERE SiteAddress = 'addr:'"), "text");

  // An empty view without a data pointer is still an empty text, not NULL.
  ASSERT_TRUE(db_exec_query("INSERT INTO KeyWords (KeyWordGroup,KeyWord) VALUES ('g',?)",
                            "Insert Failed @test", db, {std::string_view()}));
  EXPECT_EQ(inst.query_text("SELECT typeof(KeyWord) FROM KeyWords"), "text");
}

struct failure_case {
  const char *what;
  bool open;  // through db_open_table, else db_exec_query
  const char *sql;
  int inject;
  const char *value;  // one bound value, or none
};

TEST_F(DbTest, FailedStatementLogsItsTextExactlyAndTheNextStatementWorks) {
  add_site("203.0.113.1", "one.example");
  const std::vector<failure_case> cases = {
      {"bad SQL, exec", false, "UPDATE NoSuchTable SET x = 1", 0, nullptr},
      {"bad SQL, open", true, "SELECT Nothing FROM NoSuchTable", 0, nullptr},
      {"injected, exec", false, "UPDATE Sites SET Hits = 1", 1, nullptr},
      {"injected, open", true, "SELECT SiteId FROM Sites", 1, nullptr},
      {"fewer values than markers", false, "UPDATE Users SET Name = ? WHERE Password = ?", 0,
       "s3cret-password"},
      {"more values than markers, open", true, "SELECT SiteId FROM Sites", 0, "s3cret-password"},
      {"two statements in one", false, "UPDATE Sites SET Hits = 1; DROP TABLE Sites", 0, nullptr},
      {"empty statement", false, "  ", 0, nullptr},
  };
  int n = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    std::string error_text = "Select failed @case_" + std::to_string(++n);
    // A result set is open on its row before the failing statement.
    ASSERT_TRUE(db_open_table("SELECT SiteId, SiteName FROM Sites", "Select failed @walk", db));
    ASSERT_FALSE(db_eof(db));
    if (c.inject) db_fail_next(c.inject);
    int rc = 0;
    if (!c.value)
      rc = c.open ? db_open_table(c.sql, error_text.c_str(), db)
                  : db_exec_query(c.sql, error_text.c_str(), db);
    else
      rc = c.open ? db_open_table(c.sql, error_text.c_str(), db, {c.value})
                  : db_exec_query(c.sql, error_text.c_str(), db, {c.value});
    EXPECT_EQ(rc, 0);

    if (c.open) {
      // A failed open leaves no result set: no row, reads raise.
      EXPECT_NE(db_eof(db), 0);
      int32_t v;
      EXPECT_THROW(db_getint(db, "SiteId", &v), db_read_error);
    } else {
      // A failed statement leaves the open result set as it was.
      EXPECT_EQ(db_eof(db), 0);
      int32_t v = 0;
      EXPECT_TRUE(db_getint(db, "SiteId", &v));
      EXPECT_GT(v, 0);
    }
    db_close_table(db);

    auto messages = log_messages(log_path);
    auto at = std::find(messages.begin(), messages.end(), error_text);
    ASSERT_NE(at, messages.end()) << "error text logged exactly";
    ASSERT_NE(at + 1, messages.end()) << "followed by the database's reason";
    EXPECT_NE((at + 1)->find(c.sql), std::string::npos) << *(at + 1);
    EXPECT_EQ(read_whole_file(log_path).find("s3cret"), std::string::npos) << "bound values never logged";

    ASSERT_TRUE(db_open_table("SELECT SiteId FROM Sites", "Select failed @after", db));
    EXPECT_FALSE(db_eof(db));
    db_close_table(db);
  }
  EXPECT_EQ(inst.query_int("SELECT count(*) FROM Sites"), 1);
  EXPECT_EQ(inst.query_int("SELECT count(*) FROM Sites WHERE Hits = 1"), 0);
}

TEST_F(DbTest, InjectedFailuresCoverExactlyTheNextStatements) {
  db_fail_next(2);
  EXPECT_EQ(db_exec_query("UPDATE Sites SET Hits = 1", "Update failed @one", db), 0);
  EXPECT_EQ(db_open_table("SELECT SiteId FROM Sites", "Select failed @two", db), 0);
  EXPECT_EQ(db_exec_query("UPDATE Sites SET Hits = 2", "Update failed @three", db), 1);
  auto messages = log_messages(log_path);
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "Update failed @one"), 1);
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "Select failed @two"), 1);
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "Update failed @three"), 0);
}

TEST_F(DbTest, ResultSetStaysUsableWhileEachRowIsUpdated) {
  struct walk_case {
    const char *what;
    const char *select;
    const char *update;  // %d: the row's key
    const char *check;   // every row updated exactly once
  };
  const walk_case cases[] = {
      {"column outside the walk", "SELECT SiteId FROM Sites ORDER BY SiteId",
       "UPDATE Sites SET Hits = Hits + 1 WHERE SiteId = %d", "SELECT count(*) FROM Sites WHERE Hits = 1"},
      {"indexed column the walk selects on", "SELECT SiteId FROM Sites WHERE UsageLevel = 1",
       "UPDATE Sites SET UsageLevel = 2, Blocked = Blocked + 1 WHERE SiteId = %d",
       "SELECT count(*) FROM Sites WHERE UsageLevel = 2 AND Blocked = 1"},
  };
  constexpr int kRows = 8;
  std::set<int32_t> all;
  for (int i = 1; i <= kRows; ++i) all.insert(add_site(fmt("203.0.113.%d", i), "site.example"));
  ASSERT_EQ(all.size(), static_cast<size_t>(kRows));

  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<int32_t> seen;
    ASSERT_TRUE(db_open_table(c.select, "Select failed @walk", db));
    while (!db_eof(db)) {
      int32_t id = 0;
      ASSERT_TRUE(db_getint(db, "SiteId", &id));
      seen.push_back(id);
      ASSERT_TRUE(db_exec_query(fmt(c.update, id).c_str(), "Update failed @walk", db));
      db_nextrec(db);
    }
    db_close_table(db);
    EXPECT_EQ(std::set<int32_t>(seen.begin(), seen.end()), all);
    EXPECT_EQ(seen.size(), all.size()) << "no row seen twice";
    EXPECT_EQ(inst.query_int(c.check), kRows);
  }
}

TEST_F(DbTest, ColumnReadsCutLongTextsAndReadNullAsZero) {
  const std::string long_name(100, 'n');
  ASSERT_TRUE(db_exec_query("INSERT INTO Sites (SiteAddress,SiteName,UsageLevel) VALUES (?,?,NULL)",
                            "Insert Failed @test", db, {"203.0.113.9", long_name}));
  ASSERT_TRUE(db_open_table("SELECT SiteName, UsageLevel, 5000000000 AS Wide, -7 AS Negative, "
                            "2.5 AS Half, NULL AS NullValue, 'word' AS Word, ' 42' AS Padded, "
                            "'ab\xc3\xa9' AS Accented FROM Sites",
                            "Select failed @test", db));
  ASSERT_FALSE(db_eof(db));

  char name[68];
  EXPECT_TRUE(db_getchar(db, "SiteName", name, sizeof name));
  EXPECT_EQ(std::string(name), long_name.substr(0, 67));
  char exact[101];
  EXPECT_TRUE(db_getchar(db, "SiteName", exact, sizeof exact));
  EXPECT_EQ(std::string(exact), long_name);
  char four[4];
  EXPECT_TRUE(db_getchar(db, "Accented", four, sizeof four));
  EXPECT_STREQ(four, "ab") << "a cut never ends inside a character";
  char number[16];
  EXPECT_TRUE(db_getchar(db, "Negative", number, sizeof number));
  EXPECT_STREQ(number, "-7");

  struct int_case {
    const char *column;
    int rc;
    int32_t value;
  };
  for (const auto &c : {int_case{"UsageLevel", 0, 0}, int_case{"NullValue", 0, 0},
                        int_case{"Wide", 0, 0}, int_case{"Negative", 1, -7},
                        int_case{"Half", 1, 2}, int_case{"Word", 0, 0}, int_case{"Padded", 1, 42}}) {
    int32_t v = 77;
    EXPECT_EQ(db_getint(db, c.column, &v), c.rc) << c.column;
    EXPECT_EQ(v, c.value) << c.column;
  }
  char text[8] = "junk";
  EXPECT_EQ(db_getchar(db, "NullValue", text, sizeof text), 0);
  EXPECT_STREQ(text, "");
  double d = 9.0;
  EXPECT_EQ(db_getdouble(db, "NullValue", &d), 0);
  EXPECT_EQ(d, 0.0);
  EXPECT_TRUE(db_getdouble(db, "Half", &d));
  EXPECT_EQ(d, 2.5);

  int32_t v;
  EXPECT_THROW(db_getint(db, "NoSuchColumn", &v), db_read_error);
  EXPECT_THROW(db_getchar(db, "NoSuchColumn", text, sizeof text), db_read_error);
  EXPECT_THROW(db_getdouble(db, "NoSuchColumn", &d), db_read_error);

  EXPECT_EQ(db_nextrec(db), 0);
  EXPECT_NE(db_eof(db), 0);
  EXPECT_THROW(db_getint(db, "UsageLevel", &v), db_read_error) << "past the last row";
  db_close_table(db);
  EXPECT_THROW(db_getint(db, "UsageLevel", &v), db_read_error) << "no result set";

  ASSERT_TRUE(db_open_table("SELECT SiteId FROM Sites WHERE SiteId < 0", "Select failed @empty", db));
  EXPECT_NE(db_eof(db), 0);
  EXPECT_THROW(db_getint(db, "SiteId", &v), db_read_error) << "an empty result set";
  db_close_table(db);
}

TEST_F(DbTest, StatementCacheStaysBoundedWithManyDistinctTexts) {
  auto run_distinct = [&](int from, int to) {
    for (int i = from; i < to; ++i) {
      ASSERT_TRUE(db_open_table(fmt("SELECT %d AS n", i).c_str(), "Select failed @cache", db));
      int32_t n = -1;
      ASSERT_TRUE(db_getint(db, "n", &n));
      ASSERT_EQ(n, i);
      ASSERT_TRUE(db_exec_query(fmt("UPDATE Sites SET Hits = %d WHERE SiteId = 0", i).c_str(),
                                "Update failed @cache", db));
    }
    db_close_table(db);
  };
  run_distinct(0, 300);  // the cache is full from here on
  sqlite3_int64 full = sqlite3_memory_used();
  run_distinct(300, 3300);
  sqlite3_int64 later = sqlite3_memory_used();
  // 6000 more prepared statements kept would take megabytes.
  EXPECT_LT(later - full, 512 * 1024);
}

TEST_F(DbTest, CachedStatementsRebindAndRestartOnReuse) {
  add_site("203.0.113.1", "one.example");
  add_site("203.0.113.2", "two.example");
  add_site("203.0.113.3", "three.example");
  const char *by_address = "SELECT SiteName FROM Sites WHERE SiteAddress = ?";
  for (const auto &[address, want] : {std::pair{"203.0.113.2", "two.example"},
                                      std::pair{"203.0.113.1", "one.example"},
                                      std::pair{"203.0.113.9", ""}}) {
    ASSERT_TRUE(db_open_table(by_address, "Select failed @reuse", db, {address}));
    char name[68] = "";
    if (*want) {
      ASSERT_FALSE(db_eof(db)) << address;
      db_getchar(db, "SiteName", name, sizeof name);
    } else {
      EXPECT_NE(db_eof(db), 0) << address;
    }
    EXPECT_STREQ(name, want);
  }

  // The text of the open result set run again meanwhile gets its own
  // statement: the walk goes on from where it was, to its end.
  const char *walk = "SELECT SiteId FROM Sites ORDER BY SiteId";
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(db_open_table(walk, "Select failed @walk", db));
    int rows = 0;
    int32_t last = 0;
    while (!db_eof(db)) {
      int32_t id = 0;
      ASSERT_TRUE(db_getint(db, "SiteId", &id));
      EXPECT_GT(id, last);
      last = id;
      ++rows;
      ASSERT_TRUE(db_exec_query(walk, "Select failed @same-text", db));
      int32_t again = 0;
      ASSERT_TRUE(db_getint(db, "SiteId", &again));
      EXPECT_EQ(again, id);
      db_nextrec(db);
    }
    EXPECT_EQ(rows, 3);
    db_close_table(db);
  }
}

// Opens that must fail without leaving anything behind.
struct DbOpenTest : ::testing::Test {
  temp_install inst;
  std::string log_path = inst.root + "/err.log";
  LOGHANDLE log = nullptr;
  DBENG eng = nullptr;

  void SetUp() override {
    log = logit_init(log_path.c_str(), 1);
    ASSERT_TRUE(db_init_englog(&eng, log));
  }
  void TearDown() override {
    db_close_eng(&eng);
    logit_close(&log);
  }
};

TEST_F(DbOpenTest, RefusedFilesAreLeftAsTheyWereAndNothingIsCreated) {
  // A store already in write-ahead mode: opening it at all would make -shm.
  inst.sql("PRAGMA journal_mode=WAL; INSERT INTO Sites (SiteAddress) VALUES ('203.0.113.5');");
  const std::string dir = inst.root + "/cases/";
  fs::create_directories(dir);
  struct open_case {
    const char *what;
    std::string file;
    std::string content;  // written first unless empty and !make
    bool make;
    mode_t mode;
  };
  const std::string store = read_whole_file(inst.db_path);
  ASSERT_FALSE(store.empty());
  const std::vector<open_case> cases = {
      {"missing file", dir + "missing.mdb", "", false, 0},
      {"not a database", dir + "text.mdb", "This is a plain text file, not a database at all.\n", true, 0644},
      {"empty file", dir + "empty.mdb", "", true, 0644},
      {"no write permission", dir + "readonly.mdb", store, true, 0444},
      {"a directory", dir + "folder.mdb", "", false, 0},
  };
  fs::create_directory(dir + "folder.mdb");
  for (const auto &c : cases) {
    if (!c.make) continue;
    write_whole_file(c.file, c.content);
    chmod(c.file.c_str(), c.mode);
  }
  const auto before = names_in(dir);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    DBHANDLE db = reinterpret_cast<DBHANDLE>(&inst);  // must be cleared
    EXPECT_EQ(db_init_db(eng, c.file.c_str(), &db), 0);
    EXPECT_EQ(db, nullptr);
    EXPECT_NE(db_eof(db), 0);
    EXPECT_EQ(names_in(dir), before) << "no file made, no -wal or -shm";
    if (c.make) {
      EXPECT_EQ(read_whole_file(c.file), c.content);
    }
    auto messages = log_messages(log_path);
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back().rfind("Cannot open database " + c.file, 0), 0u) << messages.back();
  }

  // Without a handle a statement fails with its own text logged.
  EXPECT_EQ(db_exec_query("UPDATE Sites SET Hits = 1", "Update failed @nohandle", nullptr), 0);
  auto messages = log_messages(log_path);
  EXPECT_NE(std::find(messages.begin(), messages.end(), "Update failed @nohandle"), messages.end());
}

}  // namespace

namespace {

// A batch commits together. A statement refused on its own (a constraint)
// is logged and the rest commits; a failure that makes the database roll
// the transaction back loses the whole batch: later statements are refused
// without a line each, and the commit reports the loss.
TEST_F(DbTest, ABatchIsAllInTheStoreOrNotAtAll) {
  inst.sql("CREATE TRIGGER refuse BEFORE INSERT ON Sites WHEN NEW.SiteName = 'refused' "
           "BEGIN SELECT RAISE(ABORT, 'refused'); END;"
           "CREATE TRIGGER lose BEFORE INSERT ON Sites WHEN NEW.SiteName = 'lose' "
           "BEGIN SELECT RAISE(ROLLBACK, 'lost'); END;");
  const char *insert = "INSERT INTO Sites (SiteAddress, SiteName) VALUES (?, ?)";

  ASSERT_EQ(db_begin(db), 1);
  EXPECT_EQ(db_exec_query(insert, "Insert Failed @batch", db, {"203.0.113.1", "kept"}), 1);
  EXPECT_EQ(db_exec_query(insert, "Insert Failed @batch", db, {"203.0.113.2", "refused"}), 0);
  EXPECT_EQ(db_exec_query(insert, "Insert Failed @batch", db, {"203.0.113.3", "kept too"}), 1);
  // Not visible to another connection before the commit.
  EXPECT_EQ(inst.query_int("SELECT count(*) FROM Sites"), 0);
  EXPECT_EQ(db_commit(db), 1);
  EXPECT_EQ(inst.query_int("SELECT count(*) FROM Sites"), 2);

  const size_t logged = read_whole_file(log_path).size();
  ASSERT_EQ(db_begin(db), 1);
  EXPECT_EQ(db_exec_query(insert, "Insert Failed @batch", db, {"203.0.113.4", "gone"}), 1);
  EXPECT_EQ(db_exec_query(insert, "Insert Failed @batch", db, {"203.0.113.5", "lose"}), 0);
  EXPECT_EQ(db_exec_query(insert, "Insert Failed @after", db, {"203.0.113.6", "refused too"}), 0);
  EXPECT_EQ(db_open_table("SELECT count(*) AS n FROM Sites", "Select failed @after", db), 0);
  EXPECT_EQ(db_commit(db), 0);
  EXPECT_EQ(inst.query_int("SELECT count(*) FROM Sites"), 2);
  const std::string l = read_whole_file(log_path).substr(logged);
  EXPECT_NE(l.find("Insert Failed @batch"), std::string::npos) << l;
  EXPECT_EQ(l.find("@after"), std::string::npos) << l;

  // The next batch works again.
  ASSERT_EQ(db_begin(db), 1);
  EXPECT_EQ(db_exec_query(insert, "Insert Failed @batch", db, {"203.0.113.7", "back"}), 1);
  EXPECT_EQ(db_commit(db), 1);
  EXPECT_EQ(inst.query_int("SELECT count(*) FROM Sites"), 3);
}

}  // namespace

namespace {

// A batch reads, then writes. Another program that writes in between must
// wait for the batch rather than make the batch's first write fail.
TEST_F(DbTest, AnOutsideWriterWaitsForTheBatch) {
  const char *insert = "INSERT INTO Sites (SiteAddress, SiteName) VALUES (?, ?)";
  ASSERT_EQ(db_begin(db), 1);
  ASSERT_EQ(db_open_table("SELECT count(*) AS n FROM Sites", "Select failed @batch", db), 1);
  db_close_table(db);

  sqlite3 *tool = nullptr;
  ASSERT_EQ(sqlite3_open(inst.db_path.c_str(), &tool), SQLITE_OK);
  sqlite3_busy_timeout(tool, 0);
  EXPECT_EQ(sqlite3_exec(tool, "INSERT INTO Sites (SiteAddress, SiteName) VALUES ('203.0.113.9', 'tool')",
                         nullptr, nullptr, nullptr),
            SQLITE_BUSY);

  EXPECT_EQ(db_exec_query(insert, "Insert Failed @batch", db, {"203.0.113.1", "monitor"}), 1);
  EXPECT_EQ(db_commit(db), 1);
  // Once the batch is in, the tool's write goes through.
  EXPECT_EQ(sqlite3_exec(tool, "INSERT INTO Sites (SiteAddress, SiteName) VALUES ('203.0.113.9', 'tool')",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(tool);
  EXPECT_EQ(inst.query_int("SELECT count(*) FROM Sites"), 2);
}

}  // namespace

