// The two stores a test can run on, and how a test reaches the rows of the
// one the monitor has open: on_each_store<F> runs fixture F once on the
// installation's SQLite file and once on a fresh PostgreSQL database of the
// test program's own server, which has the schema.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>

#include "store/pg_server.h"
#include "store/store.h"
#include "support/temp_install.h"

enum class store_kind { sqlite, postgres };

inline std::string store_kind_name(const ::testing::TestParamInfo<store_kind> &info) {
  return info.param == store_kind::sqlite ? "SQLite" : "PostgreSQL";
}

inline const auto EACH_STORE = ::testing::Values(store_kind::sqlite, store_kind::postgres);

template <class Fixture>
class on_each_store : public Fixture, public ::testing::WithParamInterface<store_kind> {
 protected:
  bool on_postgres() const { return GetParam() == store_kind::postgres; }

  // The URI must be set before the fixture starts the store.
  void SetUp() override {
    if (on_postgres()) {
      pg_test_server &server = pg_test_server::get();
      ASSERT_TRUE(server.running()) << server.problem();
      const std::string uri = server.fresh_database(true);
      ASSERT_FALSE(uri.empty());
      store_set_uri(uri.c_str());
    }
    Fixture::SetUp();
  }
  void TearDown() override {
    Fixture::TearDown();
    store_set_uri("");
  }
};

// Statements and one-value queries on the open store, as another program
// sharing it would make them. An SQLite file is opened on its own; a
// PostgreSQL database is reached through the monitor's connection, the
// one the test knows, so an armed db_fail_next is spent on it there.
// A statement that fails throws, as temp_install's do.
inline void store_sql(const temp_install &t, const std::string &statements) {
  if (!db_is_postgres(kw_db)) return t.sql(statements);
  std::string problem;
  if (!db_run_script(kw_db, statements.c_str(), &problem))
    throw std::runtime_error("sql failed: " + problem + " in " + statements);
}

// Calls take with the first row of query, if any; the value is always the
// first column, so counts need no name.
template <class F>
void store_first_row(const std::string &query, F take) {
  if (!db_open_table(query.c_str(), "Test query failed @store_first_row", kw_db))
    throw std::runtime_error("query failed: " + db_last_failure(kw_db).reason + " in " + query);
  try {
    if (!db_eof(kw_db)) take();
  } catch (...) {
    db_close_table(kw_db);
    throw;
  }
  db_close_table(kw_db);
}

// -999 without a row; a null is 0.
inline long long store_int(const temp_install &t, const std::string &query) {
  if (!db_is_postgres(kw_db)) return t.query_int(query);
  long long v = -999;
  store_first_row(query, [&] {
    int64_t got = 0;
    v = db_getint64_at(kw_db, 0, &got) ? got : 0;
  });
  return v;
}

// "<none>" without a row, "<null>" for a null.
inline std::string store_text(const temp_install &t, const std::string &query) {
  if (!db_is_postgres(kw_db)) return t.query_text(query);
  std::string v = "<none>";
  store_first_row(query, [&] {
    if (!db_gettext_at(kw_db, 0, &v)) v = "<null>";
  });
  return v;
}
