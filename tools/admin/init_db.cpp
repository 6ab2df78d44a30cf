// vantrel-admin init-db PATH: a new, empty store from the built-in schema;
// PATH a file, or a postgresql:// URI naming an empty database.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "admin.h"
#include "base/logit.h"
#include "store/db.h"
#include "store/schema_text.h"

namespace {

void remove_store_files(const std::string &path) {
  for (const char *suffix : {"", "-journal", "-wal", "-shm"}) unlink((path + suffix).c_str());
}

// The database exists (made by its administrator, see
// docs/central-store.md) and must hold no tables yet: tables of any kind
// mean it is in use, and it is left as it is.
int init_postgres(admin_call &call, const std::string &uri) {
  const std::string shown = db_store_name(uri);
  // The library's failure lines (under the password-free name) are echoed
  // to stderr; the tool keeps no log of its own.
  LOGHANDLE log = logit_init("/dev/null", 1);
  logit_echo(log, 1);
  DBENG engine = nullptr;
  DBHANDLE db = nullptr;
  int rc = EXIT_DONE;
  if (!db_init_englog(&engine, log) || !db_init_db(engine, uri.c_str(), &db)) {
    rc = failure(call, "cannot make the database " + shown + ": it cannot be opened");
  } else {
    int32_t tables = -1;
    if (db_open_table("SELECT count(*) AS n FROM information_schema.tables "
                      "WHERE table_schema = current_schema()",
                      "Cannot read the database's tables @init-db", db) &&
        !db_eof(db))
      db_getint(db, "n", &tables);
    db_close_table(db);
    std::string problem;
    if (tables < 0)
      rc = failure(call, "cannot make the database " + shown + ": its tables cannot be read");
    else if (tables > 0)
      rc = failure(call, shown + " already has tables; it was not changed");
    else if (!db_run_script(db, kw_schema_pg_sql, &problem))
      rc = failure(call, "cannot make the database " + shown + ": " + problem);
    else
      std::printf("Created %s\n", shown.c_str());
  }
  db_close_db(&db);
  db_close_eng(&engine);
  logit_close(&log);
  return rc;
}

}  // namespace

// The file is created exclusively, so an existing file (or a name that
// appears meanwhile) is never touched; a half-made file is removed again.
int cmd_init_db(admin_call &call) {
  const std::string path(call.args[0]);
  if (db_is_uri(path.c_str())) return init_postgres(call, path);
  struct stat st{};
  if (lstat(path.c_str(), &st) == 0)
    return failure(call, path + " already exists; it was not changed");
  // The store holds user names and the texts users are found by: readable
  // by its owner (root) only.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    const int err = errno;
    if (err == EEXIST) return failure(call, path + " already exists; it was not changed");
    return failure(call, "cannot create " + path + ": " + std::strerror(err));
  }
  close(fd);

  sqlite3 *db = nullptr;
  std::string problem;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    problem = db ? sqlite3_errmsg(db) : "out of memory";
  } else {
    char *err = nullptr;
    // One transaction: the schema is either all there or not at all.
    if (sqlite3_exec(db, "BEGIN", nullptr, nullptr, &err) != SQLITE_OK ||
        sqlite3_exec(db, kw_schema_sql, nullptr, nullptr, &err) != SQLITE_OK ||
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, &err) != SQLITE_OK) {
      problem = err ? err : sqlite3_errmsg(db);
      sqlite3_free(err);
    }
  }
  if (sqlite3_close(db) != SQLITE_OK && problem.empty())
    problem = "the database did not close cleanly";
  if (!problem.empty()) {
    remove_store_files(path);
    return failure(call, "cannot make the database " + path + ": " + problem);
  }
  std::printf("Created %s\n", path.c_str());
  return EXIT_DONE;
}
