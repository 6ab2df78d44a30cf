// Running vantrel-admin (and the other tools) as an operator would, and
// the two stores vantrel-admin's tests run on: the installation's SQLite
// file, or a fresh PostgreSQL database (with the schema) on the test
// program's own server, named by the registry's "Store" as the monitor
// finds it. Rows are written and read back through the store's database
// library, so each check means the same on both.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <stdexcept>
#include <string>
#include <vector>

#include "store/db.h"
#include "store/pg_server.h"
#include "support/monitor_process.h"
#include "support/temp_install.h"

struct run_result {
  int code = -1;
  std::string output;  // stdout and stderr together
};

// A program with the installation's registry, its standard input read from
// a file (never a terminal: nothing may wait for a password that is not
// given), and VANTREL_STORE as given (empty: not set, so the registry
// names the store).
inline run_result run_program(const temp_install &t, const std::string &program,
                              const std::vector<std::string> &args, const std::string &input = "",
                              const std::string &store_variable = "") {
  const std::string file = t.root + "/tool-input";
  write_whole_file(file, input);
  std::vector<std::string> sh_args = {"-c", "exec \"$0\" \"$@\" < \"$TOOL_INPUT\"", program};
  sh_args.insert(sh_args.end(), args.begin(), args.end());
  std::vector<std::string> env = t.env();
  env.push_back("TOOL_INPUT=" + file);
  env.push_back("VANTREL_STORE=" + store_variable);
  child_process c = child_process::start("/bin/sh", sh_args, env);
  run_result r;
  r.code = c.wait_exit(30000);
  r.output = c.output;
  return r;
}

inline run_result run_admin(const temp_install &t, const std::vector<std::string> &args,
                            const std::string &input = "", const std::string &store_variable = "") {
  return run_program(t, admin_binary(), args, input, store_variable);
}

inline bool has(const std::string &text, const std::string &part) {
  return text.find(part) != std::string::npos;
}

enum class store_kind { sqlite, postgres };

inline std::string store_kind_name(const ::testing::TestParamInfo<store_kind> &info) {
  return info.param == store_kind::sqlite ? "SQLite" : "PostgreSQL";
}

// The installation's registry with these values ("\"Name\"=\"value\"\r\n"
// lines) added to the parameters key.
inline void registry_with(const temp_install &t, const std::string &values) {
  std::string text = t.default_registry("198.51.100.1");
  text.insert(text.find("\"Path\"="), values);
  t.write_registry(text);
}

inline std::string registry_value(const std::string &name, const std::string &value) {
  return "\"" + name + "\"=\"" + value + "\"\r\n";
}

// A database of its own on the test server (empty, or with the schema); an
// empty text (with a test failure) when the server is not running.
inline std::string fresh_pg_database(bool with_schema) {
  pg_test_server &server = pg_test_server::get();
  if (!server.running()) {
    ADD_FAILURE() << "no PostgreSQL server for the test: " << server.problem();
    return {};
  }
  return server.fresh_database(with_schema);
}

// Today as YYYYMMDD, as the monitor and the tool write it.
inline int today_int() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return (local.tm_year + 1900) * 10000 + (local.tm_mon + 1) * 100 + local.tm_mday;
}

// The store of one test; each call is a connection of its own.
class test_store {
 public:
  // sqlite: the installation's file. postgres: a new database, named in the
  // installation's registry as its "Store".
  bool make(const temp_install &t, store_kind kind) {
    kind_ = kind;
    if (kind == store_kind::sqlite) {
      path_ = t.db_path;
      return true;
    }
    path_ = fresh_pg_database(true);
    if (path_.empty()) return false;
    registry_with(t, registry_value("Store", path_));
    return true;
  }

  const std::string &path() const { return path_; }
  bool postgres() const { return kind_ == store_kind::postgres; }

  // One statement with its values.
  void sql(const std::string &statement, db_params params = {}) const {
    connection c(path_);
    if (!db_exec_query(statement.c_str(), "Test statement failed", c.db, params))
      throw std::runtime_error("sql failed: " + db_last_failure(c.db).reason + " in " + statement);
  }
  // Several statements without values, in one transaction.
  void script(const std::string &statements) const {
    connection c(path_);
    std::string problem;
    if (!db_run_script(c.db, statements.c_str(), &problem))
      throw std::runtime_error("script failed: " + problem + " in " + statements);
  }
  // The first column of the first row: -999 (or "<none>") without a row,
  // 0 (or "<null>") for a null.
  long long query_int(const std::string &query, db_params params = {}) const {
    long long v = -999;
    read(query, params, [&](DBHANDLE db) {
      int64_t n = 0;
      db_getint64_at(db, 0, &n);
      v = n;
    });
    return v;
  }
  std::string query_text(const std::string &query, db_params params = {}) const {
    std::string v = "<none>";
    read(query, params, [&](DBHANDLE db) {
      if (!db_gettext_at(db, 0, &v)) v = "<null>";
    });
    return v;
  }
  double query_real(const std::string &query, db_params params = {}) const {
    double v = -999;
    read(query, params, [&](DBHANDLE db) { db_getdouble_at(db, 0, &v); });
    return v;
  }

 private:
  struct connection {
    DBENG eng = nullptr;
    DBHANDLE db = nullptr;
    explicit connection(const std::string &path) {
      if (!db_init_englog(&eng, nullptr) || !db_init_db(eng, path.c_str(), &db))
        throw std::runtime_error("cannot open the test store " + db_store_name(path) + ": " +
                                 db_last_failure(nullptr).reason);
    }
    ~connection() {
      db_close_db(&db);
      db_close_eng(&eng);
    }
  };

  template <typename F>
  void read(const std::string &query, db_params params, F &&take) const {
    connection c(path_);
    if (!db_open_table(query.c_str(), "Test query failed", c.db, params))
      throw std::runtime_error("query failed: " + db_last_failure(c.db).reason + " in " + query);
    if (!db_eof(c.db)) take(c.db);
    db_close_table(c.db);
  }

  store_kind kind_ = store_kind::sqlite;
  std::string path_;
};
