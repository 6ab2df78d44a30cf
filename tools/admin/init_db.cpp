// vantrel-admin init-db PATH: a new, empty store from the built-in schema.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "admin.h"
#include "store/schema_text.h"

namespace {

void remove_store_files(const std::string &path) {
  for (const char *suffix : {"", "-journal", "-wal", "-shm"}) unlink((path + suffix).c_str());
}

}  // namespace

// The file is created exclusively, so an existing file (or a name that
// appears meanwhile) is never touched; a half-made file is removed again.
int cmd_init_db(admin_call &call) {
  const std::string path(call.args[0]);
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
