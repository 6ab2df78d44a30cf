// The database library's interface on both stores: the SQLite file and a
// PostgreSQL database on a server of this test program's own. Checks read
// back through the library itself, so each case means the same on both.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sqlite3.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstring>
#include <map>
#include <unistd.h>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "base/logit.h"
#include "pg_server.h"
#include "store/db.h"
#include "store/db_postgres.h"
#include "support/temp_install.h"

namespace {

enum class store_kind { sqlite, postgres };

std::string kind_name(const ::testing::TestParamInfo<store_kind> &info) {
  return info.param == store_kind::sqlite ? "SQLite" : "PostgreSQL";
}

struct DbStoresTest : ::testing::TestWithParam<store_kind> {
  temp_install inst;
  std::string log_path = inst.root + "/err.log";
  std::string path;
  LOGHANDLE log = nullptr;
  DBENG eng = nullptr;
  DBHANDLE db = nullptr;

  void SetUp() override {
    if (GetParam() == store_kind::postgres) {
      pg_test_server &server = pg_test_server::get();
      ASSERT_TRUE(server.running()) << server.problem();
      path = server.fresh_database(true);
      ASSERT_FALSE(path.empty());
    } else {
      path = inst.db_path;
    }
    log = logit_init(log_path.c_str(), 1);
    ASSERT_NE(log, nullptr);
    ASSERT_TRUE(db_init_englog(&eng, log));
    ASSERT_TRUE(db_init_db(eng, path.c_str(), &db)) << read_whole_file(log_path);
    EXPECT_EQ(db_is_postgres(db), GetParam() == store_kind::postgres ? 1 : 0);
  }
  void TearDown() override {
    db_fail_next(0);
    db_close_db(&db);
    db_close_eng(&eng);
    logit_close(&log);
  }

  long long count(const std::string &sql, db_params params = {}) {
    long long n = -999;
    if (db_open_table(sql.c_str(), "Count failed @test", db, params) && !db_eof(db)) {
      int32_t v = 0;
      if (db_getint(db, "n", &v)) n = v;
    }
    db_close_table(db);
    return n;
  }
  std::string logged() { return read_whole_file(log_path); }
};

INSTANTIATE_TEST_SUITE_P(Stores, DbStoresTest,
                         ::testing::Values(store_kind::sqlite, store_kind::postgres), kind_name);

const char *const kInsert = "INSERT INTO Sites (SiteAddress, SiteName, Hits) VALUES (?, ?, ?)";

TEST_P(DbStoresTest, TextsNumbersAndColumnNamesInAnyCaseRoundTrip) {
  const std::vector<std::string> texts = {
      "plain", "", "O'Brien; DROP TABLE Sites; --", "what?", "$1 and ?", "\"quoted\"",
      "\xC3\xA9t\xC3\xA9 \xE2\x82\xAC", std::string(300, 'x')};
  int hits = 0;
  for (const std::string &t : texts)
    ASSERT_EQ(db_exec_query(kInsert, "Insert Failed @test", db, {"a" + std::to_string(hits), t, ++hits}), 1);
  EXPECT_EQ(count("SELECT count(*) AS n FROM Sites"), static_cast<long long>(texts.size()));
  for (size_t i = 0; i < texts.size(); ++i) {
    ASSERT_EQ(db_open_table("SELECT siteNAME, HITS, SiteId FROM sites WHERE SiteAddress = ?",
                            "Select failed @test", db, {"a" + std::to_string(i)}), 1);
    ASSERT_FALSE(db_eof(db));
    char name[400];
    int32_t h = 0;
    EXPECT_EQ(db_getchar(db, "SiteName", name, sizeof name), 1);
    EXPECT_EQ(name, texts[i]);
    EXPECT_EQ(db_getint(db, "hits", &h), 1);
    EXPECT_EQ(h, static_cast<int32_t>(i + 1));
    EXPECT_THROW(db_getint(db, "NoSuchColumn", &h), db_read_error);
    db_close_table(db);
  }
  // A '?' inside a quoted literal is no marker.
  EXPECT_EQ(count("SELECT count(*) AS n FROM Sites WHERE SiteName = 'what?' OR SiteName = ?", {"plain"}), 2);
  // Reals and comparisons read as numbers.
  ASSERT_EQ(db_open_table("SELECT ? AS r, (1 = 1) AS yes, avg(Hits) AS m FROM Sites", "Select failed @test", db,
                          {2.5}), 1);
  double r = 0;
  int32_t yes = 0, m = 0;
  EXPECT_EQ(db_getdouble(db, "R", &r), 1);
  EXPECT_DOUBLE_EQ(r, 2.5);
  EXPECT_EQ(db_getint(db, "yes", &yes), 1);
  EXPECT_EQ(yes, 1);
  EXPECT_EQ(db_getint(db, "m", &m), 1);
  EXPECT_EQ(m, 4);
  db_close_table(db);
}

TEST_P(DbStoresTest, NullsReadAsZeroAndLongTextsAreCutWhole) {
  ASSERT_EQ(db_exec_query("INSERT INTO Sites (SiteAddress) VALUES (?)", "Insert Failed @test", db,
                          {"\xE2\x82\xAC\xE2\x82\xAC"}), 1);
  ASSERT_EQ(db_open_table("SELECT SiteAddress, SiteName, Hits, Protect FROM Sites", "Select failed @test", db), 1);
  char buf[5];
  int32_t v = 7;
  EXPECT_EQ(db_getchar(db, "SiteAddress", buf, sizeof buf), 1);
  EXPECT_STREQ(buf, "\xE2\x82\xAC");  // not half of the second sign
  EXPECT_EQ(db_getchar(db, "SiteName", buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "");
  EXPECT_EQ(db_getint(db, "Hits", &v), 1);  // the schema's defaults
  EXPECT_EQ(v, 0);
  EXPECT_EQ(db_getint(db, "Protect", &v), 1);
  EXPECT_EQ(v, 1);
  EXPECT_EQ(db_nextrec(db), 0);
  EXPECT_EQ(db_eof(db), 1);
  EXPECT_THROW(db_getint(db, "Hits", &v), db_read_error);
  db_close_table(db);
}

TEST_P(DbStoresTest, FailuresLogTheCallersTextAndTheNextStatementWorks) {
  struct failure_case {
    const char *sql;
    int values;        // how many values are bound (each the number 1)
    const char *says;  // part of the reason logged
  };
  const std::vector<failure_case> cases = {
      {"INSERT INTO NoSuchTable (a) VALUES (?)", 1, "NoSuchTable"},
      {"SELECT count(*) AS n FROM Sites WHERE SiteId = ?", 0, "1 parameter markers, 0 values given"},
      {"SELECT count(*) AS n FROM Sites WHERE SiteId = ? AND Hits = ?", 1, "2 parameter markers, 1 values given"},
      {"SELECT 1; SELECT 2", 0, ""},
  };
  for (const failure_case &c : cases) {
    const size_t before = logged().size();
    const int rc = c.values ? db_exec_query(c.sql, "Failed @case", db, {1})
                            : db_exec_query(c.sql, "Failed @case", db);
    EXPECT_EQ(rc, 0) << c.sql;
    const std::string l = logged().substr(before);
    EXPECT_NE(l.find("Failed @case\n"), std::string::npos) << l;
    EXPECT_NE(l.find(std::string("statement: ") + c.sql), std::string::npos) << l;
    EXPECT_NE(l.find(c.says), std::string::npos) << l;
    EXPECT_EQ(db_exec_query(kInsert, "Insert Failed @test", db, {c.sql, "y", 1}), 1) << c.sql;
  }
  EXPECT_EQ(count("SELECT count(*) AS n FROM Sites"), static_cast<long long>(cases.size()));

  // Injected failures: exactly the next statements, logged as refused.
  db_fail_next(2);
  EXPECT_EQ(db_exec_query(kInsert, "Insert Failed @injected", db, {"x", "y", 1}), 0);
  EXPECT_EQ(db_open_table("SELECT 1 AS n", "Select failed @injected", db), 0);
  EXPECT_EQ(count("SELECT count(*) AS n FROM Sites"), static_cast<long long>(cases.size()));
  EXPECT_NE(logged().find("refused (injected failure)"), std::string::npos);
}

TEST_P(DbStoresTest, AResultSetIsWalkedWhileEachRowIsUpdatedAndTheCacheServesRepeats) {
  constexpr int kRows = 20;
  for (int i = 0; i < kRows; ++i)
    ASSERT_EQ(db_exec_query(kInsert, "Insert Failed @test", db, {"r" + std::to_string(i), "n", i}), 1);
  const db_statement_counts start = db_statement_stats(db);
  ASSERT_EQ(db_open_table("SELECT SiteId, Hits FROM Sites ORDER BY SiteId", "Select failed @test", db), 1);
  int walked = 0;
  for (; !db_eof(db); db_nextrec(db)) {
    int32_t id = 0, hits = 0;
    ASSERT_EQ(db_getint(db, "SiteId", &id), 1);
    ASSERT_EQ(db_getint(db, "Hits", &hits), 1);
    EXPECT_EQ(hits, walked);
    ASSERT_EQ(db_exec_query("UPDATE Sites SET Hits = Hits + ? WHERE SiteId = ?", "Update Failed @test", db,
                            {100, id}), 1);
    ++walked;
  }
  db_close_table(db);
  EXPECT_EQ(walked, kRows);
  EXPECT_EQ(count("SELECT count(*) AS n FROM Sites WHERE Hits >= ?", {100}), kRows);
  const db_statement_counts end = db_statement_stats(db);
  EXPECT_EQ(end.prepares - start.prepares, 3);  // the select, the update, the count
  EXPECT_EQ(end.hits - start.hits, kRows - 1);
}

// Monitors sharing a store make a site, proxy or page once: a second
// insert of the same key yields to the row there.
TEST_P(DbStoresTest, UniqueKeysKeepOneRowAndTheSecondInsertYields) {
  struct key_case {
    const char *insert;
    const char *count;
  };
  const key_case cases[] = {
      {"INSERT INTO Sites (SiteAddress, SiteName) VALUES (?, 'n') ON CONFLICT DO NOTHING",
       "SELECT count(*) AS n FROM Sites"},
      {"INSERT INTO Proxys (ProxAddress, ProxName) VALUES (?, 'n') ON CONFLICT DO NOTHING",
       "SELECT count(*) AS n FROM Proxys"},
      {"INSERT INTO Pages (SiteId, PageTitle) VALUES (1, ?) ON CONFLICT DO NOTHING",
       "SELECT count(*) AS n FROM Pages"},
  };
  for (const key_case &c : cases) {
    EXPECT_EQ(db_exec_query(c.insert, "Insert Failed @first", db, {"203.0.113.1"}), 1) << c.insert;
    EXPECT_EQ(db_exec_query(c.insert, "Insert Failed @second", db, {"203.0.113.1"}), 1) << c.insert;
    EXPECT_EQ(count(c.count), 1) << c.insert;
    // Without the yield the key refuses the row.
    std::string plain(c.insert);
    plain.erase(plain.find(" ON CONFLICT"));
    EXPECT_EQ(db_exec_query(plain.c_str(), "Insert Failed @plain", db, {"203.0.113.1"}), 0) << c.insert;
  }
  EXPECT_EQ(logged().find("@second"), std::string::npos) << logged();
}

// An insert's key is the one the store gave that row on that connection:
// another connection's insert in between, or its batch still open, cannot
// hand over its row. An open result set stays open through it; an insert
// that stores nothing (refused, or yielding to a key) gives no key.
TEST_P(DbStoresTest, AnInsertsKeyIsItsOwnRowsWhateverAnotherConnectionInserts) {
  DBHANDLE other = nullptr;
  ASSERT_TRUE(db_init_db(eng, path.c_str(), &other)) << logged();
  const char *const insert =
      "INSERT INTO Event (UserId, EventType, TimeInt, ObjID) VALUES (?, ?, ?, ?);";
  auto object_of = [&](int64_t key) {
    return count("SELECT ObjID AS n FROM Event WHERE EventId = ?", {static_cast<long long>(key)});
  };
  // The same user, type and second each time: only the key tells them apart.
  int64_t first = 0, theirs = 0, second = 0, in_batch = 0;
  ASSERT_EQ(db_insert_key(insert, "Insert Failed @first", db, "EventId", {4, 2, 140509, 1}, &first), 1);
  ASSERT_EQ(db_insert_key(insert, "Insert Failed @theirs", other, "EventId", {4, 2, 140509, 2},
                          &theirs), 1);
  ASSERT_EQ(db_insert_key(insert, "Insert Failed @second", db, "EventId", {4, 2, 140509, 3}, &second),
            1);
  EXPECT_EQ(object_of(first), 1);
  EXPECT_EQ(object_of(theirs), 2);
  EXPECT_EQ(object_of(second), 3);
  if (GetParam() == store_kind::postgres) {
    // A pass's batch still open on one connection while the other inserts
    // and commits a later row: the newest row is not the batch's own.
    ASSERT_EQ(db_begin(db), 1);
    ASSERT_EQ(db_insert_key(insert, "Insert Failed @batch", db, "EventId", {4, 2, 140509, 4},
                            &in_batch), 1);
    ASSERT_EQ(db_insert_key(insert, "Insert Failed @theirs", other, "EventId", {4, 2, 140509, 5},
                            &theirs), 1);
    EXPECT_GT(theirs, in_batch);
    ASSERT_EQ(db_commit(db), 1);
    EXPECT_EQ(object_of(in_batch), 4);
    EXPECT_EQ(object_of(theirs), 5);
  }

  // Walking a result set, an action is inserted for each row.
  ASSERT_EQ(db_open_table("SELECT EventId FROM Event ORDER BY EventId", "Select failed @walk", db), 1);
  int walked = 0;
  for (; !db_eof(db); db_nextrec(db)) {
    int32_t event = 0;
    ASSERT_EQ(db_getint(db, "EventId", &event), 1);
    int64_t action = 0;
    ASSERT_EQ(db_insert_key("INSERT INTO Action (EventId, ActionType) VALUES (?, ?)",
                            "Insert Failed @action", db, "ActionId", {event, 1}, &action), 1);
    EXPECT_GT(action, 0);
    ++walked;
  }
  db_close_table(db);
  EXPECT_EQ(walked, GetParam() == store_kind::postgres ? 5 : 3);
  EXPECT_EQ(count("SELECT count(*) AS n FROM Action"), walked);

  // Nothing stored, no key: a refused statement, and an insert that yields.
  int64_t none = -1;
  db_fail_next(1);
  EXPECT_EQ(db_insert_key(insert, "Insert Failed @refused", db, "EventId", {4, 2, 140509, 6}, &none),
            0);
  EXPECT_EQ(none, 0);
  ASSERT_EQ(db_exec_query(kInsert, "Insert Failed @site", db, {"203.0.113.1", "a", 1}), 1);
  none = -1;
  EXPECT_EQ(db_insert_key("INSERT INTO Sites (SiteAddress, SiteName) VALUES (?, 'n') ON CONFLICT DO "
                          "NOTHING",
                          "Insert Failed @yielded", db, "SiteId", {"203.0.113.1"}, &none),
            0);
  EXPECT_EQ(none, 0);
  EXPECT_NE(logged().find("Insert Failed @refused"), std::string::npos) << logged();
  EXPECT_NE(logged().find("Insert Failed @yielded"), std::string::npos) << logged();
  EXPECT_EQ(logged().find("@first"), std::string::npos) << logged();
  db_close_db(&other);
}

TEST_P(DbStoresTest, ABatchIsStoredWholeAndALostOneNotAtAll) {
  // Every statement of a batch is stored, or, when the batch itself is
  // lost, none; a statement refused alone is lost alone.
  ASSERT_EQ(db_begin(db), 1);
  EXPECT_EQ(db_exec_query(kInsert, "Insert Failed @batch", db, {"b1", "kept", 1}), 1);
  EXPECT_EQ(db_exec_query(kInsert, "Insert Failed @batch", db, {"b2", "kept", 2}), 1);
  EXPECT_EQ(db_commit(db), 1);
  EXPECT_EQ(count("SELECT count(*) AS n FROM Sites"), 2);

  // A refused statement (a text where a key goes) is logged and lost
  // alone; the rest of the batch is stored on both.
  const char *refuse = "INSERT INTO Sites (SiteId, SiteAddress) VALUES ('not a number', ?)";
  size_t before = logged().size();
  ASSERT_EQ(db_begin(db), 1);
  EXPECT_EQ(db_exec_query(kInsert, "Insert Failed @batch", db, {"r1", "kept", 11}), 1);
  EXPECT_EQ(db_exec_query(refuse, "Insert Failed @refused", db, {"r2"}), 0);
  EXPECT_EQ(db_exec_query(kInsert, "Insert Failed @batch", db, {"r3", "kept", 13}), 1);
  EXPECT_EQ(db_commit(db), 1);
  std::string l = logged().substr(before);
  EXPECT_NE(l.find("Insert Failed @refused"), std::string::npos) << l;
  EXPECT_EQ(count("SELECT count(*) AS n FROM Sites WHERE SiteName = 'kept'"), 4);
  ASSERT_EQ(db_exec_query("DELETE FROM Sites WHERE SiteAddress IN (?, ?)", "Delete failed @test", db,
                          {"r1", "r3"}),
            1);

  // A failure that ends the transaction itself loses the whole batch:
  // SQLite's explicit rollback at the statement, and on PostgreSQL a
  // deferred check that refuses the commit.
  const bool sqlite = GetParam() == store_kind::sqlite;
  const char *lose = "INSERT INTO Sites (SiteAddress, SiteName) VALUES (?, 'lose')";
  if (sqlite) {
    ASSERT_EQ(db_exec_query("CREATE TRIGGER lose BEFORE INSERT ON Sites WHEN NEW.SiteName = 'lose' "
                            "BEGIN SELECT RAISE(ROLLBACK, 'lost'); END",
                            "Create failed @test", db), 1);
  } else {
    PGconn *c = PQconnectdb(path.c_str());
    PGresult *r = PQexec(c,
                         "CREATE FUNCTION lose() RETURNS trigger LANGUAGE plpgsql AS "
                         "$$BEGIN RAISE EXCEPTION 'lost'; END$$;"
                         "CREATE CONSTRAINT TRIGGER lose AFTER INSERT ON Sites DEFERRABLE INITIALLY "
                         "DEFERRED FOR EACH ROW WHEN (NEW.SiteName = 'lose') EXECUTE FUNCTION lose()");
    EXPECT_EQ(PQresultStatus(r), PGRES_COMMAND_OK) << PQerrorMessage(c);
    PQclear(r);
    PQfinish(c);
  }
  before = logged().size();
  ASSERT_EQ(db_begin(db), 1);
  EXPECT_EQ(db_exec_query(kInsert, "Insert Failed @batch", db, {"b3", "gone", 3}), 1);
  EXPECT_EQ(db_exec_query(lose, "Insert Failed @lose", db, {"b4"}), sqlite ? 0 : 1);
  EXPECT_EQ(db_exec_query(kInsert, "Insert Failed @after", db, {"b5", "gone", 5}), sqlite ? 0 : 1);
  EXPECT_EQ(db_commit(db), 0);
  l = logged().substr(before);
  EXPECT_NE(l.find(sqlite ? "Insert Failed @lose" : "Commit failed @db_commit"), std::string::npos)
      << l;
  EXPECT_EQ(l.find("@after"), std::string::npos) << l;
  EXPECT_EQ(count("SELECT count(*) AS n FROM Sites"), 2);

  ASSERT_EQ(db_begin(db), 1);
  EXPECT_EQ(db_exec_query(kInsert, "Insert Failed @batch", db, {"b6", "back", 6}), 1);
  EXPECT_EQ(db_commit(db), 1);
  EXPECT_EQ(count("SELECT count(*) AS n FROM Sites"), 3);
}

// A statement refused inside a batch costs only itself whichever of its
// steps the store refuses: a new text refused when run (prepared, so kept
// prepared for its next use), a prepared one refused when run again; an
// open result set is read whole meanwhile, and the batch goes on.
TEST_P(DbStoresTest, ARefusedStatementInABatchCostsOnlyItselfAndStaysPrepared) {
  ASSERT_EQ(db_exec_query(kInsert, "Insert Failed @test", db, {"k1", "kept", 1}), 1);
  ASSERT_EQ(db_exec_query(kInsert, "Insert Failed @test", db, {"k2", "kept", 2}), 1);
  const char *again = "INSERT INTO Sites (SiteAddress, SiteName) VALUES (?, 'again')";
  const db_statement_counts start = db_statement_stats(db);
  size_t before = logged().size();
  ASSERT_EQ(db_begin(db), 1);
  ASSERT_EQ(db_open_table("SELECT SiteAddress, Hits FROM Sites ORDER BY SiteId", "Select failed @test", db),
            1);
  int walked = 0;
  for (; !db_eof(db); db_nextrec(db), ++walked) {
    std::string address;
    int32_t hits = 0;
    ASSERT_EQ(db_gettext(db, "SiteAddress", &address), 1);
    ASSERT_EQ(db_getint(db, "Hits", &hits), 1);
    EXPECT_EQ(hits, walked + 1);
    // A key already there: refused, the new text at its run, then the
    // prepared insert at its run; the next row is read all the same.
    EXPECT_EQ(db_exec_query(again, "Insert Failed @again", db, {address}), 0);
    EXPECT_EQ(db_exec_query(kInsert, "Insert Failed @twice", db, {address, "n", 9}), 0);
    EXPECT_EQ(db_exec_query("UPDATE Sites SET Hits = Hits + ? WHERE SiteAddress = ?", "Update failed @test",
                            db, {100, address}), 1);
  }
  db_close_table(db);
  EXPECT_EQ(walked, 2);
  EXPECT_EQ(db_exec_query(again, "Insert Failed @fresh", db, {"k3"}), 1);
  EXPECT_EQ(db_commit(db), 1);
  const std::string l = logged().substr(before);
  EXPECT_NE(l.find("Insert Failed @again"), std::string::npos) << l;
  EXPECT_NE(l.find("Insert Failed @twice"), std::string::npos) << l;
  EXPECT_EQ(l.find("@fresh"), std::string::npos) << l;
  EXPECT_EQ(l.find("@db_commit"), std::string::npos) << l;
  EXPECT_EQ(count("SELECT count(*) AS n FROM Sites WHERE Hits > ?", {100}), 2);
  EXPECT_EQ(count("SELECT count(*) AS n FROM Sites WHERE SiteName = ?", {"again"}), 1);
  // The select, the refused new text, the update and the two counts
  // prepared; the rest were found, the refused text among them.
  const db_statement_counts end = db_statement_stats(db);
  EXPECT_EQ(end.prepares - start.prepares, 5);
  EXPECT_EQ(end.hits - start.hits, 5);
}

// A pass (db_begin_shared) whose writes the server refuses one of, at any
// place among them, with a read and the last writes of db_exec_last
// between: on PostgreSQL the writes are queued and go with the read or the
// COMMIT in one pipeline, and the refused one is dropped there and the
// rest sent again; on both stores it alone is lost and logged, the read
// sees the writes before it, and the last writes come after every other.
TEST_P(DbStoresTest, ARefusedStatementInAPassCostsOnlyItselfWhereverItIs) {
  const bool postgres = GetParam() == store_kind::postgres;
  const char *refuse = "INSERT INTO Sites (SiteId, SiteAddress) VALUES ('not a number', ?)";
  const char *last = "UPDATE Sites SET Hits = Hits + ? WHERE SiteAddress = ?";
  struct plan {
    const char *name;
    int refused_at;  // among the five writes; -1: none refused
    bool duplicate;  // the refusal is a key already there, not a bad value
  };
  const plan plans[] = {
      {"none", -1, false}, {"first", 0, false}, {"before the read", 1, false},
      {"after the read", 3, true}, {"last", 4, false},
  };
  int round = 0;
  for (const plan &p : plans) {
    SCOPED_TRACE(p.name);
    const std::string tag = "p" + std::to_string(++round) + "-";
    const size_t before = logged().size();
    ASSERT_EQ(db_begin_shared(db), 1);
    EXPECT_EQ(db_defers_writes(db), postgres ? 1 : 0);
    int kept = 0;
    for (int i = 0; i < 5; ++i) {
      const std::string address = tag + std::to_string(i);
      if (i == p.refused_at) {
        // Queued on PostgreSQL, so taken for now; refused at once on SQLite.
        const int queued = p.duplicate ? db_exec_query(kInsert, "Insert Failed @refused", db,
                                                       {tag + "0", "twice", 1})
                                       : db_exec_query(refuse, "Insert Failed @refused", db, {address});
        EXPECT_EQ(queued, postgres ? 1 : 0);
      } else {
        EXPECT_EQ(db_exec_query(kInsert, "Insert Failed @pass", db, {address, "pass", 1}), 1);
        ++kept;
      }
      // The last write for each row, by order: the highest address first.
      EXPECT_EQ(db_exec_last(last, "Update failed @last", db, "k" + std::to_string(9 - i),
                             {10, address}),
                1);
      if (i == 2) {
        // The read sees the pass's writes so far; on PostgreSQL the last
        // ones not yet (SQLite runs them at once).
        EXPECT_EQ(count("SELECT count(*) AS n FROM Sites WHERE SiteAddress LIKE ?", {tag + "%"}),
                  p.refused_at >= 0 && p.refused_at < 2 ? 2 : 3);
        if (postgres) {
          EXPECT_EQ(count("SELECT count(*) AS n FROM Sites WHERE SiteAddress LIKE ? AND Hits > ?",
                          {tag + "%", 1}),
                    0);
        }
      }
    }
    EXPECT_EQ(db_commit(db), 1);
    EXPECT_EQ(db_defers_writes(db), 0);
    const std::string l = logged().substr(before);
    const size_t refusal = l.find("Insert Failed @refused");
    EXPECT_EQ(refusal != std::string::npos, p.refused_at >= 0) << l;
    if (refusal != std::string::npos) {
      EXPECT_EQ(l.find("Insert Failed @refused", refusal + 1), std::string::npos) << l;
    }
    EXPECT_EQ(l.find("@pass"), std::string::npos) << l;
    EXPECT_EQ(l.find("@last"), std::string::npos) << l;
    EXPECT_EQ(l.find("@db_commit"), std::string::npos) << l;
    EXPECT_EQ(count("SELECT count(*) AS n FROM Sites WHERE SiteAddress LIKE ? AND Hits = ?",
                    {tag + "%", 11}),
              kept);
    EXPECT_EQ(count("SELECT count(*) AS n FROM Sites WHERE SiteAddress LIKE ?", {tag + "%"}), kept);
  }
  // A pass that writes nothing costs nothing, and the next one is stored.
  ASSERT_EQ(db_begin_shared(db), 1);
  EXPECT_EQ(db_commit(db), 1);
  ASSERT_EQ(db_begin_shared(db), 1);
  EXPECT_EQ(db_exec_query(kInsert, "Insert Failed @pass", db, {"after", "pass", 1}), 1);
  EXPECT_EQ(db_commit(db), 1);
  EXPECT_EQ(count("SELECT count(*) AS n FROM Sites WHERE SiteAddress = ?", {"after"}), 1);
}

// More texts than the statement cache holds, in a batch and out of one:
// the least recently used make room, and each runs again when asked for.
TEST_P(DbStoresTest, TextsPastTheCachesSizeAreStillServed) {
  constexpr int kTexts = 140;  // the cache holds 128
  auto text = [](int i) {
    return "SELECT " + std::to_string(i) + " + count(*) AS n FROM Sites WHERE Hits >= ?";
  };
  const db_statement_counts start = db_statement_stats(db);
  for (int round = 0; round < 2; ++round) {
    const bool batch = round == 0;
    if (batch) {
      ASSERT_EQ(db_begin(db), 1);
    }
    // Text i counts i more than the rows, i of them by then.
    for (int i = 0; i < kTexts; ++i) {
      ASSERT_EQ(count(text(i), {0}), 2 * i) << i;
      const std::string address = "c" + std::to_string(round * kTexts + i);
      ASSERT_EQ(db_exec_query(kInsert, "Insert Failed @test", db, {address, "n", 0}), 1);
      ASSERT_EQ(count(text(i), {0}), 2 * i + 1) << i;
    }
    if (batch) {
      ASSERT_EQ(db_commit(db), 1);
    }
    ASSERT_EQ(db_exec_query("DELETE FROM Sites", "Delete failed @test", db), 1);
  }
  // Each text prepared once a round (the first round's are pushed out by
  // the second's before it reaches them) and found again at once; the
  // insert prepared once and found since; the delete prepared each round
  // (the second round's texts push it out).
  const db_statement_counts end = db_statement_stats(db);
  EXPECT_EQ(end.prepares - start.prepares, 2 * kTexts + 3);
  EXPECT_EQ(end.hits - start.hits, 4 * kTexts - 1);
  EXPECT_EQ(logged().find("ailed"), std::string::npos) << logged();
  if (GetParam() == store_kind::postgres) {
    // The server holds exactly what the cache does: every name pushed out
    // was let go, those of the batch at its end.
    const char *held = "SELECT count(*) AS n FROM pg_prepared_statements";
    count(held);
    EXPECT_EQ(count(held), 128);
  }
}

// A connection the server drops: the loss is logged once, statements are
// refused without a line each while the server takes no connections, and
// the first one after it is back reconnects and reports what was lost.
TEST_P(DbStoresTest, PositionsChangesTablesAndARolledBackBatch) {
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(db_exec_query(kInsert, "Insert Failed @test", db, {"p" + std::to_string(i), "n", 5}), 1);
  // Unnamed columns read by position: a sum, a count, a text, a real.
  ASSERT_EQ(db_open_table("SELECT sum(Hits), count(*), max(SiteAddress), avg(Hits) * 1.5 FROM Sites",
                          "Select failed @test", db), 1);
  ASSERT_EQ(db_column_count(db), 4);
  int64_t sum = 0, n = 0;
  std::string top;
  double avg = 0;
  EXPECT_EQ(db_getint64_at(db, 0, &sum), 1);
  EXPECT_EQ(sum, 15);
  EXPECT_EQ(db_getint64_at(db, 1, &n), 1);
  EXPECT_EQ(n, 3);
  EXPECT_EQ(db_gettext_at(db, 2, &top), 1);
  EXPECT_EQ(top, "p2");
  EXPECT_EQ(db_getdouble_at(db, 3, &avg), 1);
  EXPECT_DOUBLE_EQ(avg, 7.5);
  EXPECT_THROW(db_getint64_at(db, 4, &n), db_read_error);
  EXPECT_THROW(db_getint64_at(db, -1, &n), db_read_error);
  db_close_table(db);

  ASSERT_EQ(db_exec_query("UPDATE Sites SET Hits = Hits + 1 WHERE SiteAddress <> ?", "Update failed @test",
                          db, {"p0"}), 1);
  EXPECT_EQ(db_changes(db), 2);
  ASSERT_EQ(db_exec_query("DELETE FROM Sites WHERE SiteAddress = ?", "Delete failed @test", db, {"none"}), 1);
  EXPECT_EQ(db_changes(db), 0);

  std::string missing;
  EXPECT_EQ(db_has_tables(db, {"sites", "XREF", "Workstations"}, &missing), 1);
  EXPECT_EQ(db_has_tables(db, {"Sites", "NoSuchTable"}, &missing), 0);
  EXPECT_EQ(missing, "NoSuchTable");

  // A tool's command that fails half-way leaves nothing behind.
  ASSERT_EQ(db_begin(db), 1);
  ASSERT_EQ(db_exec_query(kInsert, "Insert Failed @test", db, {"rolled", "n", 1}), 1);
  db_rollback(db);
  EXPECT_EQ(count("SELECT count(*) AS n FROM Sites WHERE SiteAddress = ?", {"rolled"}), 0);
  // and the connection works on, in and out of a batch.
  ASSERT_EQ(db_begin(db), 1);
  ASSERT_EQ(db_exec_query(kInsert, "Insert Failed @test", db, {"kept", "n", 1}), 1);
  ASSERT_EQ(db_commit(db), 1);
  EXPECT_EQ(count("SELECT count(*) AS n FROM Sites WHERE SiteAddress = ?", {"kept"}), 1);
}

TEST_P(DbStoresTest, AReadOnlyConnectionReadsAndRefusesEveryWrite) {
  ASSERT_EQ(db_exec_query(kInsert, "Insert Failed @test", db, {"r1", "n", 3}), 1);
  DBHANDLE reader = nullptr;
  db_open_options options;
  options.read_only = true;
  options.busy_ms = 200;
  ASSERT_EQ(db_init_db(eng, path.c_str(), &reader, options), 1) << logged();
  ASSERT_EQ(db_open_table("SELECT Hits FROM Sites WHERE SiteAddress = ?", "Select failed @test", reader,
                          {"r1"}), 1);
  int64_t hits = 0;
  EXPECT_EQ(db_getint64_at(reader, 0, &hits), 1);
  EXPECT_EQ(hits, 3);
  db_close_table(reader);
  EXPECT_EQ(db_exec_query("UPDATE Sites SET Hits = 0", "Update failed @test", reader), 0);
  EXPECT_EQ(db_last_failure(reader).kind, DB_FAIL_READ_ONLY) << db_last_failure(reader).reason;
  EXPECT_FALSE(db_last_failure(reader).reason.empty());
  db_close_db(&reader);
  EXPECT_EQ(count("SELECT count(*) AS n FROM Sites WHERE Hits = 3"), 1);
}

TEST_P(DbStoresTest, AStatementRefusedOnAnotherWritersLockSaysBusy) {
  ASSERT_EQ(db_exec_query(kInsert, "Insert Failed @test", db, {"b1", "n", 1}), 1);
  DBHANDLE other = nullptr;
  db_open_options options;
  options.busy_ms = 100;
  if (GetParam() == store_kind::postgres) options.read_only = true;  // the time-out is a reader's there
  ASSERT_EQ(db_init_db(eng, path.c_str(), &other, options), 1) << logged();
  // This connection holds the write lock (a pass in progress); the
  // other waits its busy time for it and gives up.
  ASSERT_EQ(db_begin(db), 1);
  ASSERT_EQ(db_exec_query("UPDATE Sites SET Hits = 2", "Update failed @test", db), 1);
  // There readers wait only for a change of the table itself.
  if (GetParam() == store_kind::postgres) {
    ASSERT_EQ(db_exec_query("LOCK TABLE Sites IN ACCESS EXCLUSIVE MODE", "Lock failed @test", db), 1);
    EXPECT_EQ(db_open_table("SELECT Hits FROM Sites", "Select failed @test", other), 0);
  } else
    EXPECT_EQ(db_exec_query("UPDATE Sites SET Hits = 3", "Update failed @test", other), 0);
  EXPECT_EQ(db_last_failure(other).kind, DB_FAIL_BUSY) << db_last_failure(other).reason;
  db_close_table(other);
  ASSERT_EQ(db_commit(db), 1);
  db_close_db(&other);
}

// A text in another encoding (a path or a subject sent as Latin-1) is
// stored and found again by the same bytes on both stores; the server
// takes UTF-8 only, so there each stray byte is kept as its Latin-1 sign.
TEST_P(DbStoresTest, TextsThatAreNotUtf8AreStoredAndFoundAgain) {
  const std::string latin1 = "/caf\xe9?q=\xff\xfe";
  ASSERT_EQ(db_exec_query(kInsert, "Insert Failed @test", db, {"n1", latin1, 1}), 1) << logged();
  EXPECT_EQ(count("SELECT count(*) AS n FROM Sites WHERE SiteName = ?", {latin1}), 1);
  ASSERT_EQ(db_open_table("SELECT SiteName FROM Sites", "Select failed @test", db), 1);
  std::string back;
  EXPECT_EQ(db_gettext_at(db, 0, &back), 1);
  db_close_table(db);
  EXPECT_EQ(back, GetParam() == store_kind::postgres ? "/caf\xc3\xa9?q=\xc3\xbf\xc3\xbe" : latin1);
}

TEST(DbPostgresText, OnlyBytesOutsideWellFormedSequencesAreRecoded) {
  struct text_case {
    const char *given;
    const char *sent;
  };
  const text_case cases[] = {
      {"plain", "plain"},
      {"\xc3\xa9t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\xc3\xa9t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"\xe9", "\xc3\xa9"},                            // a Latin-1 byte
      {"\xc0\xaf", "\xc3\x80\xc2\xaf"},                // an overlong '/'
      {"\xed\xa0\x80", "\xc3\xad\xc2\xa0\xc2\x80"},    // a surrogate
      {"\xf4\x90\x80\x80", "\xc3\xb4\xc2\x90\xc2\x80\xc2\x80"},  // past U+10FFFF
      {"ab\xe2\x82", "ab\xc3\xa2\xc2\x82"},            // cut short at the end
      {"\xe2\x82\xe2\x82\xac", "\xc3\xa2\xc2\x82\xe2\x82\xac"},  // cut short, then whole
  };
  for (const text_case &c : cases) EXPECT_EQ(pg_text_value(c.given), c.sent) << c.given;
}

TEST(DbPostgresConnection, ALostConnectionIsReportedOnceAndComesBack) {
  pg_test_server &server = pg_test_server::get();
  ASSERT_TRUE(server.running()) << server.problem();
  const std::string uri = server.fresh_database(true);
  ASSERT_FALSE(uri.empty());
  const size_t from = uri.find("@/") + 2;
  const std::string name = uri.substr(from, uri.find('?') - from);
  temp_install inst(false);
  const std::string log_path = inst.root + "/err.log";
  LOGHANDLE log = logit_init(log_path.c_str(), 1);
  DBENG eng = nullptr;
  DBHANDLE db = nullptr;
  ASSERT_TRUE(db_init_englog(&eng, log));
  ASSERT_TRUE(db_init_db(eng, uri.c_str(), &db));
  ASSERT_EQ(db_exec_query(kInsert, "Insert Failed @test", db, {"before", "n", 1}), 1);

  ASSERT_TRUE(server.admin_sql("ALTER DATABASE " + name + " ALLOW_CONNECTIONS false"));
  ASSERT_TRUE(server.admin_sql("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = '" +
                               name + "'"));
  EXPECT_EQ(db_exec_query(kInsert, "Insert Failed @lost", db, {"lost", "n", 2}), 0);
  constexpr int kRefused = 5;
  for (int i = 0; i < kRefused; ++i)
    EXPECT_EQ(db_exec_query(kInsert, "Insert Failed @refused", db, {"refused", "n", 3}), 0);
  std::string l = read_whole_file(log_path);
  EXPECT_NE(l.find("Insert Failed @lost"), std::string::npos) << l;
  EXPECT_EQ(l.find("@refused"), std::string::npos) << l;
  const std::string lost_line = "Lost the connection to database " + uri + "; reconnecting";
  ASSERT_NE(l.find(lost_line), std::string::npos) << l;
  EXPECT_EQ(l.find(lost_line, l.find(lost_line) + 1), std::string::npos) << l;

  ASSERT_TRUE(server.admin_sql("ALTER DATABASE " + name + " ALLOW_CONNECTIONS true"));
  // The next try is due within the backoff; each refusal meanwhile counts.
  int refused = kRefused, stored = 0;
  for (int i = 0; i < 100 && !stored; ++i) {
    stored = db_exec_query(kInsert, "Insert Failed @back", db, {"back", "n", 4});
    if (!stored) {
      ++refused;
      usleep(100 * 1000);
    }
  }
  ASSERT_EQ(stored, 1) << read_whole_file(log_path);
  l = read_whole_file(log_path);
  EXPECT_NE(l.find("Connection to database " + uri + " is back; " + std::to_string(refused) +
                   " statements were not stored"),
            std::string::npos) << l;
  EXPECT_EQ(l.find("@back"), std::string::npos) << l;
  // Statements prepared again on the new session.
  ASSERT_EQ(db_open_table("SELECT count(*) AS n FROM Sites WHERE SiteAddress IN (?, ?)", "Count failed @test",
                          db, {"before", "back"}), 1);
  int32_t n = 0;
  EXPECT_EQ(db_getint(db, "n", &n), 1);
  EXPECT_EQ(n, 2);
  db_close_db(&db);
  db_close_eng(&eng);
  logit_close(&log);
}

TEST(DbStoreName, PasswordsInAUriAreNeverShown) {
  struct name_case {
    const char *path;
    const char *shown;
  };
  const name_case cases[] = {
      {"/opt/vantrel/KWData.mdb", "/opt/vantrel/KWData.mdb"},
      {"postgresql://mon:s3cret@db.example/vantrel", "postgresql://mon:***@db.example/vantrel"},
      {"postgres://mon:p@ss:w@rd@db/vantrel", "postgres://mon:***@db/vantrel"},
      {"postgresql://mon@db/vantrel", "postgresql://mon@db/vantrel"},
      {"postgresql://db/vantrel?user=mon&password=s3cret&sslmode=require",
       "postgresql://db/vantrel?user=mon&password=***&sslmode=require"},
      {"postgresql://mon:a@db/v?password=b", "postgresql://mon:***@db/v?password=***"},
      {"postgresql://mon:pw@", "postgresql://mon:***@"},
      {"postgresql:///vantrel?host=/run/x@y", "postgresql:///vantrel?host=/run/x@y"},
      {"postgresql://", "postgresql://"},
  };
  for (const name_case &c : cases) EXPECT_EQ(db_store_name(c.path), c.shown) << c.path;
  EXPECT_EQ(db_is_uri("postgresql://x"), 1);
  EXPECT_EQ(db_is_uri("postgres://x"), 1);
  EXPECT_EQ(db_is_uri("postgresq://x"), 0);
  EXPECT_EQ(db_is_uri("/x/postgresql://"), 0);
}

TEST(DbMarkers, QuestionMarksBecomeNumberedOutsideQuotesAndComments) {
  struct marker_case {
    const char *sql;
    const char *out;
    int markers;
  };
  const marker_case cases[] = {
      {"SELECT ? , ?", "SELECT $1 , $2", 2},
      {"SELECT 'a?b', ?", "SELECT 'a?b', $1", 1},
      {"SELECT 'it''s ?', ?", "SELECT 'it''s ?', $1", 1},
      {"SELECT \"odd?name\" FROM t WHERE a=?", "SELECT \"odd?name\" FROM t WHERE a=$1", 1},
      {"SELECT ? -- why?\n, ?", "SELECT $1 -- why?\n, $2", 2},
      {"SELECT /* ? */ ?", "SELECT /* ? */ $1", 1},
      {"SELECT 'unterminated ?", "SELECT 'unterminated ?", 0},
      {"SELECT /* open ?", "SELECT /* open ?", 0},
      {"", "", 0},
  };
  for (const marker_case &c : cases) {
    int n = -1;
    EXPECT_EQ(pg_numbered_markers(c.sql, std::strlen(c.sql), &n), c.out) << c.sql;
    EXPECT_EQ(n, c.markers) << c.sql;
  }
  // The length bounds the read: a text without its terminator is not read past.
  const char cut[] = {'?', ' ', '?'};
  int n = 0;
  EXPECT_EQ(pg_numbered_markers(cut, 1, &n), "$1");
  EXPECT_EQ(n, 1);
}

// What each store says its schema is, in one form: tables and their
// columns with defaults, and indexes with their columns, all lower case.
using schema_shape = std::map<std::string, std::string>;

schema_shape sqlite_shape(const std::string &file) {
  schema_shape shape;
  sqlite3 *c = nullptr;
  sqlite3_open_v2(file.c_str(), &c, SQLITE_OPEN_READONLY, nullptr);
  auto rows = [&](const std::string &sql) {
    std::vector<std::vector<std::string>> out;
    sqlite3_stmt *st = nullptr;
    sqlite3_prepare_v2(c, sql.c_str(), -1, &st, nullptr);
    while (st && sqlite3_step(st) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        const unsigned char *t = sqlite3_column_text(st, i);
        row.emplace_back(t ? reinterpret_cast<const char *>(t) : "");
      }
      out.push_back(row);
    }
    sqlite3_finalize(st);
    return out;
  };
  auto lower = [](std::string s) {
    for (char &ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return s;
  };
  for (const auto &t : rows("SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%'")) {
    for (const auto &col : rows("SELECT name, dflt_value, pk FROM pragma_table_info('" + t[0] + "')"))
      shape["column " + lower(t[0]) + "." + lower(col[0])] = col[2] != "0" ? "key" : col[1];
  }
  for (const auto &ix : rows("SELECT name, tbl_name, sql LIKE 'CREATE UNIQUE%' FROM sqlite_master "
                              "WHERE type='index' AND sql IS NOT NULL")) {
    std::string cols;
    for (const auto &col : rows("SELECT name FROM pragma_index_info('" + ix[0] + "') ORDER BY seqno"))
      cols += lower(col[0]) + ",";
    shape["index " + lower(ix[0])] = (ix[2] == "1" ? "unique " : "") + lower(ix[1]) + "(" + cols + ")";
  }
  sqlite3_close(c);
  return shape;
}

schema_shape postgres_shape(const std::string &uri) {
  schema_shape shape;
  PGconn *c = PQconnectdb(uri.c_str());
  auto each = [&](const char *sql, auto fn) {
    PGresult *r = PQexec(c, sql);
    for (int i = 0; i < PQntuples(r); ++i) fn(r, i);
    PQclear(r);
  };
  each("SELECT lower(table_name), lower(column_name), coalesce(column_default, ''), is_identity "
       "FROM information_schema.columns WHERE table_schema = 'public'",
       [&](PGresult *r, int i) {
         std::string def = PQgetvalue(r, i, 2);
         // A text default comes back with its type: ''::text.
         const std::string cast = "::text";
         if (def.size() > cast.size() && def.compare(def.size() - cast.size(), cast.size(), cast) == 0)
           def.resize(def.size() - cast.size());
         shape[std::string("column ") + PQgetvalue(r, i, 0) + "." + PQgetvalue(r, i, 1)] =
             std::string(PQgetvalue(r, i, 3)) == "YES" ? "key" : def;
       });
  each("SELECT lower(i.relname), lower(t.relname), "
       "string_agg(lower(a.attname), ',' ORDER BY k.n) || ',', x.indisunique "
       "FROM pg_index x JOIN pg_class i ON i.oid = x.indexrelid JOIN pg_class t ON t.oid = x.indrelid "
       "JOIN pg_namespace ns ON ns.oid = t.relnamespace "
       "CROSS JOIN LATERAL unnest(x.indkey) WITH ORDINALITY AS k(att, n) "
       "JOIN pg_attribute a ON a.attrelid = t.oid AND a.attnum = k.att "
       "WHERE ns.nspname = 'public' AND NOT x.indisprimary GROUP BY i.relname, t.relname, x.indisunique",
       [&](PGresult *r, int i) {
         shape[std::string("index ") + PQgetvalue(r, i, 0)] =
             std::string(PQgetvalue(r, i, 3)[0] == 't' ? "unique " : "") + PQgetvalue(r, i, 1) + "(" +
             PQgetvalue(r, i, 2) + ")";
       });
  PQfinish(c);
  return shape;
}

TEST(DbSchema, BothStoresDefineTheSameTablesColumnsDefaultsAndIndexes) {
  pg_test_server &server = pg_test_server::get();
  ASSERT_TRUE(server.running()) << server.problem();
  const std::string uri = server.fresh_database(true);
  ASSERT_FALSE(uri.empty());
  temp_install inst;
  const schema_shape lite = sqlite_shape(inst.db_path);
  const schema_shape pg = postgres_shape(uri);
  ASSERT_GT(lite.size(), 100u);
  EXPECT_EQ(lite, pg);
}

}  // namespace

namespace {

// Two monitors' passes on one PostgreSQL store follow one another, as
// SQLite's write lock makes them: the second begins only when the first
// has committed, so passes that add to the same rows in different orders
// never deadlock.
// A deadlock (SQLSTATE class 40) is the transaction's: the batch's earlier
// statements hold what the other side waits for, so the whole batch is
// lost, its later statements refused without a line each, and the other
// side goes on once it has ended.
TEST(DbPostgresBatch, ADeadlockLosesTheWholeBatch) {
  pg_test_server &server = pg_test_server::get();
  ASSERT_TRUE(server.running()) << server.problem();
  const std::string uri = server.fresh_database(true);
  ASSERT_FALSE(uri.empty());
  temp_install inst(false);
  const std::string log_path = inst.root + "/err.log";
  LOGHANDLE log = logit_init(log_path.c_str(), 1);
  DBENG eng = nullptr;
  DBHANDLE db = nullptr;
  ASSERT_TRUE(db_init_englog(&eng, log));
  ASSERT_TRUE(db_init_db(eng, uri.c_str(), &db));
  ASSERT_EQ(db_exec_query(kInsert, "Insert Failed @test", db, {"a", "a", 0}), 1);
  ASSERT_EQ(db_exec_query(kInsert, "Insert Failed @test", db, {"b", "b", 0}), 1);
  // This side finds the deadlock, not the other.
  ASSERT_EQ(db_exec_query("SET deadlock_timeout = 50", "Set failed @test", db), 1);

  PGconn *other = PQconnectdb(uri.c_str());
  ASSERT_EQ(PQstatus(other), CONNECTION_OK);
  auto run = [](PGconn *c, const char *sql) {
    PGresult *r = PQexec(c, sql);
    const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
    PQclear(r);
    return ok;
  };
  ASSERT_TRUE(run(other, "SET deadlock_timeout = '60s'"));
  ASSERT_TRUE(run(other, "BEGIN"));
  ASSERT_TRUE(run(other, "UPDATE Sites SET Hits = Hits + 10 WHERE SiteAddress = 'b'"));

  ASSERT_EQ(db_begin(db), 1);
  EXPECT_EQ(db_exec_query(kInsert, "Insert Failed @batch", db, {"c", "gone", 0}), 1);
  EXPECT_EQ(db_exec_query("UPDATE Sites SET Hits = Hits + 1 WHERE SiteAddress = ?", "Update failed @batch",
                          db, {"a"}),
            1);
  std::atomic<int> other_done{0};
  std::thread waits([&] {
    other_done = run(other, "UPDATE Sites SET Hits = Hits + 10 WHERE SiteAddress = 'a'") &&
                         run(other, "COMMIT")
                     ? 1
                     : -1;
  });
  // Until the other side waits for this batch's row.
  PGconn *watch = PQconnectdb(uri.c_str());
  const std::string waiting = "SELECT 1 FROM pg_stat_activity WHERE pid = " +
                              std::to_string(PQbackendPID(other)) + " AND wait_event_type = 'Lock'";
  bool other_waits = false;
  for (int i = 0; i < 200 && !other_waits; ++i) {
    PGresult *r = PQexec(watch, waiting.c_str());
    other_waits = PQntuples(r) == 1;
    PQclear(r);
    if (!other_waits) usleep(10 * 1000);
  }
  PQfinish(watch);
  ASSERT_TRUE(other_waits);

  size_t before = read_whole_file(log_path).size();
  EXPECT_EQ(db_exec_query("UPDATE Sites SET Hits = Hits + 1 WHERE SiteAddress = ?", "Update failed @deadlock",
                          db, {"b"}),
            0);
  EXPECT_EQ(db_last_failure(db).kind, DB_FAIL_BUSY) << db_last_failure(db).reason;
  EXPECT_EQ(db_exec_query(kInsert, "Insert Failed @after", db, {"d", "gone", 0}), 0);
  EXPECT_EQ(db_commit(db), 0);
  waits.join();
  EXPECT_EQ(other_done.load(), 1);
  PQfinish(other);
  const std::string l = read_whole_file(log_path).substr(before);
  EXPECT_NE(l.find("Update failed @deadlock"), std::string::npos) << l;
  EXPECT_EQ(l.find("@after"), std::string::npos) << l;

  // Nothing of the batch; the other side's updates; and the next batch is
  // stored.
  ASSERT_EQ(db_begin(db), 1);
  EXPECT_EQ(db_exec_query(kInsert, "Insert Failed @next", db, {"e", "next", 0}), 1);
  EXPECT_EQ(db_commit(db), 1);
  ASSERT_EQ(
      db_open_table("SELECT SiteAddress, Hits FROM Sites ORDER BY SiteAddress", "Select failed @test", db), 1);
  std::string rows;
  for (; !db_eof(db); db_nextrec(db)) {
    std::string address;
    int32_t hits = 0;
    db_gettext(db, "SiteAddress", &address);
    db_getint(db, "Hits", &hits);
    rows += address + "=" + std::to_string(hits) + " ";
  }
  db_close_table(db);
  EXPECT_EQ(rows, "a=10 b=10 e=0 ");
  db_close_db(&db);
  db_close_eng(&eng);
  logit_close(&log);
}

TEST(DbPostgresBatch, ASecondMonitorsPassWaitsForTheFirstToCommit) {
  pg_test_server &server = pg_test_server::get();
  ASSERT_TRUE(server.running()) << server.problem();
  const std::string uri = server.fresh_database(true);
  ASSERT_FALSE(uri.empty());
  temp_install inst(false);
  LOGHANDLE log = logit_init((inst.root + "/err.log").c_str(), 1);
  DBENG eng = nullptr;
  DBHANDLE first = nullptr, second = nullptr;
  ASSERT_TRUE(db_init_englog(&eng, log));
  ASSERT_TRUE(db_init_db(eng, uri.c_str(), &first));
  ASSERT_TRUE(db_init_db(eng, uri.c_str(), &second));
  ASSERT_EQ(db_exec_query(kInsert, "Insert Failed @test", first, {"a", "a", 0}), 1);
  ASSERT_EQ(db_exec_query(kInsert, "Insert Failed @test", first, {"b", "b", 0}), 1);

  ASSERT_EQ(db_begin(first), 1);
  EXPECT_EQ(db_exec_query("UPDATE Sites SET Hits = Hits + 1 WHERE SiteAddress = ?", "Update failed @first",
                          first, {"a"}), 1);
  std::atomic<int> second_stage{0};
  std::thread other([&] {
    if (db_begin(second) != 1) return;
    second_stage = 1;
    db_exec_query("UPDATE Sites SET Hits = Hits + 10 WHERE SiteAddress = ?", "Update failed @second",
                  second, {"b"});
    db_exec_query("UPDATE Sites SET Hits = Hits + 10 WHERE SiteAddress = ?", "Update failed @second",
                  second, {"a"});
    second_stage = db_commit(second) == 1 ? 2 : -1;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(second_stage.load(), 0) << "the second pass began while the first was open";
  // The order that deadlocks two passes running at once.
  EXPECT_EQ(db_exec_query("UPDATE Sites SET Hits = Hits + 1 WHERE SiteAddress = ?", "Update failed @first",
                          first, {"b"}), 1);
  EXPECT_EQ(db_commit(first), 1);
  other.join();
  EXPECT_EQ(second_stage.load(), 2);
  int32_t a = 0, b = 0;
  if (db_open_table("SELECT Hits FROM Sites WHERE SiteAddress = ?", "Read failed @test", first, {"a"}) &&
      !db_eof(first))
    db_getint(first, "Hits", &a);
  db_close_table(first);
  if (db_open_table("SELECT Hits FROM Sites WHERE SiteAddress = ?", "Read failed @test", first, {"b"}) &&
      !db_eof(first))
    db_getint(first, "Hits", &b);
  db_close_table(first);
  EXPECT_EQ(a, 11);
  EXPECT_EQ(b, 11);
  EXPECT_EQ(read_whole_file(inst.root + "/err.log").find("failed"), std::string::npos)
      << read_whole_file(inst.root + "/err.log");
  db_close_db(&first);
  db_close_db(&second);
  db_close_eng(&eng);
  logit_close(&log);
}

}  // namespace
