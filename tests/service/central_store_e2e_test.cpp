// The monitor on a PostgreSQL store named by the registry's "Store": it
// starts on it in place of the file in Path, and a store it cannot use
// ends start-up with one line in err.log that names the store without its
// password. The server is this test program's own (store/pg_server.h).
#include <signal.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/paths.h"
#include "store/db.h"
#include "store/pg_server.h"
#include "support/monitor_process.h"
#include "support/temp_install.h"

namespace {

bool paths_are_private(const temp_install &inst) {
  inst.apply_env();
  return registry_path() == inst.registry && runtime_dir() == inst.runtime_dir &&
         unit_dir() == inst.unit_dir;
}

// The installation's registry with "Store" added to the parameters key.
void name_store(const temp_install &inst, const std::string &store) {
  std::string text = inst.default_registry("198.51.100.1");
  const std::string path_line = "\"Path\"=";
  text.insert(text.find(path_line), "\"Store\"=\"" + store + "\"\r\n");
  inst.write_registry(text);
}

long long count_on(const std::string &uri, const char *sql, db_params params = {}) {
  DBENG eng = nullptr;
  DBHANDLE db = nullptr;
  long long n = -999;
  if (db_init_englog(&eng, nullptr) && db_init_db(eng, uri.c_str(), &db) &&
      db_open_table(sql, "Count failed @test", db, params) && !db_eof(db)) {
    int32_t v = 0;
    if (db_getint(db, "n", &v)) n = v;
  }
  db_close_db(&db);
  db_close_eng(&eng);
  return n;
}

TEST(CentralStore, TheMonitorStartsOnTheStoreTheRegistryNames) {
  pg_test_server &server = pg_test_server::get();
  ASSERT_TRUE(server.running()) << server.problem();
  const std::string uri = server.fresh_database(true);
  ASSERT_FALSE(uri.empty());
  temp_install inst(/*with_db=*/false);  // no file: the store can only be the database
  name_store(inst, uri);
  ASSERT_TRUE(paths_are_private(inst));
  auto c = child_process::start(monitor_binary(), {"-debug"}, inst.env());
  ASSERT_TRUE(c.wait_output("System up.\n", 15000)) << c.output << inst.read_file("err.log");
  c.signal(SIGINT);
  EXPECT_EQ(c.wait_exit(20000), 1) << c.output;
  // Start-up wrote the local network's mask into the database.
  EXPECT_EQ(count_on(uri, "SELECT count(*) AS n FROM IPLicMask WHERE Mask = ?", {"198.051.100.XXX"}), 1)
      << inst.read_file("err.log");
}

TEST(CentralStore, AStoreThatCannotBeUsedEndsStartUpWithOneLineNamingIt) {
  pg_test_server &server = pg_test_server::get();
  ASSERT_TRUE(server.running()) << server.problem();
  const std::string secret = "hunter2-secret";
  const std::string host = "?host=" + server.socket_dir();
  struct failure_case {
    const char *name;
    std::string store;
    std::string says;  // in the err.log line, after "Cannot open database <store>: "
  };
  std::string empty = server.fresh_database(false);
  ASSERT_FALSE(empty.empty());
  const std::string empty_with_password =
      empty.replace(empty.find("vantrel@"), 8, "vantrel:" + secret + "@");
  const std::vector<failure_case> cases = {
      {"malformed", "postgresql://vantrel:" + secret + "@/db" + host + "&port=notaport",
       "invalid integer value \"notaport\" for connection option \"port\""},
      // libpq quotes the token it could not decode: here the password.
      {"malformed password", "postgresql://vantrel:" + secret + "%zz@/db" + host,
       "invalid percent-encoded token: \"***\""},
      {"refused login", server.uri("postgres", "nobody_here", secret),
       "role \"nobody_here\" does not exist"},
      {"no schema", empty_with_password, "it has no Vantrel tables"},
      {"not a URI", "/var/lib/vantrel/KWData.mdb", "the registry value Store is no postgresql:// URI"},
  };
  for (const failure_case &f : cases) {
    SCOPED_TRACE(f.name);
    temp_install inst;  // a good file in Path: it must not be used instead
    name_store(inst, f.store);
    ASSERT_TRUE(paths_are_private(inst));
    auto c = child_process::start(monitor_binary(), {"-debug"}, inst.env());
    EXPECT_EQ(c.wait_exit(15000), 1) << c.output;
    const std::string log = inst.read_file("err.log");
    const std::string line = "Cannot open database " + db_store_name(f.store) + ": ";
    const size_t at = log.find(line);
    ASSERT_NE(at, std::string::npos) << log;
    const size_t end = log.find('\n', at);
    const size_t reason = log.find(f.says, at + line.size());
    EXPECT_TRUE(reason != std::string::npos && reason < end) << log;
    EXPECT_NE(log.find("Failed to Connect to database.", at), std::string::npos) << log;
    EXPECT_EQ(log.find(secret), std::string::npos) << log;
    EXPECT_EQ(c.output.find(secret), std::string::npos) << c.output;
    EXPECT_EQ(c.output.find("System up."), std::string::npos) << c.output;
  }
}

}  // namespace
