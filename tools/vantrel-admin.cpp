// vantrel-admin: maintenance commands for a Vantrel Monitor installation.
//
//   vantrel-admin init-db PATH   make a new, empty store from the built-in schema
//
// Exit status: 0 done, 1 the command failed (message on stderr), 2 a bad
// command line (usage on stderr).
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "store/schema_text.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

struct command {
  const char *name;
  const char *args;  // for the usage text
  const char *help;
  int arg_count;     // arguments after the command name
  int (*run)(char **args);
};

void remove_store_files(const std::string &path) {
  for (const char *suffix : {"", "-journal", "-wal", "-shm"}) unlink((path + suffix).c_str());
}

// Makes PATH and fills it with the schema. The file is created exclusively,
// so an existing file (or a name that appears meanwhile) is never touched;
// a half-made file is removed again.
int cmd_init_db(char **args) {
  const std::string path = args[0];
  struct stat st{};
  if (lstat(path.c_str(), &st) == 0) {
    std::fprintf(stderr, "vantrel-admin: %s already exists; it was not changed\n", path.c_str());
    return kExitFailed;
  }
  // The store holds user names and the texts users are found by: readable
  // by its owner (root) only.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    int err = errno;
    if (err == EEXIST)
      std::fprintf(stderr, "vantrel-admin: %s already exists; it was not changed\n", path.c_str());
    else
      std::fprintf(stderr, "vantrel-admin: cannot create %s: %s\n", path.c_str(), std::strerror(err));
    return kExitFailed;
  }
  close(fd);

  sqlite3 *db = nullptr;
  std::string failure;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    failure = db ? sqlite3_errmsg(db) : "out of memory";
  } else {
    char *err = nullptr;
    // One transaction: the schema is either all there or not at all.
    if (sqlite3_exec(db, "BEGIN", nullptr, nullptr, &err) != SQLITE_OK ||
        sqlite3_exec(db, kw_schema_sql, nullptr, nullptr, &err) != SQLITE_OK ||
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, &err) != SQLITE_OK) {
      failure = err ? err : sqlite3_errmsg(db);
      sqlite3_free(err);
    }
  }
  if (sqlite3_close(db) != SQLITE_OK && failure.empty()) failure = "the database did not close cleanly";
  if (!failure.empty()) {
    remove_store_files(path);
    std::fprintf(stderr, "vantrel-admin: cannot make the database %s: %s\n", path.c_str(),
                 failure.c_str());
    return kExitFailed;
  }
  std::printf("Created %s\n", path.c_str());
  return kExitOk;
}

const command commands[] = {
    {"init-db", "PATH", "make a new, empty database file from the built-in schema", 1, cmd_init_db},
};

void usage(FILE *to) {
  std::fprintf(to, "usage: vantrel-admin COMMAND [ARGUMENTS]\n\ncommands:\n");
  for (const command &c : commands)
    std::fprintf(to, "  %-8s %-6s %s\n", c.name, c.args, c.help);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc >= 2 && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0)) {
    usage(stdout);
    return kExitOk;
  }
  if (argc < 2) {
    usage(stderr);
    return kExitUsage;
  }
  for (const command &c : commands) {
    if (std::strcmp(argv[1], c.name) != 0) continue;
    if (argc - 2 != c.arg_count) {
      std::fprintf(stderr, "vantrel-admin: %s takes %s\n", c.name, c.args);
      usage(stderr);
      return kExitUsage;
    }
    return c.run(argv + 2);
  }
  std::fprintf(stderr, "vantrel-admin: unknown command '%s'\n", argv[1]);
  usage(stderr);
  return kExitUsage;
}
