// Where vantrel-admin finds its store (--store, else VANTREL_STORE, else
// the registry's "Store", else its "Path" and KWData.mdb), and a
// PostgreSQL store named by a URI: one that cannot be used is one line
// naming it without its password, and a password given in a URI appears
// in no output at all. The server is this test program's own.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "admin_test_stores.h"
#include "store/db.h"
#include "support/monitor_process.h"
#include "support/temp_install.h"

namespace {

// The tool with VANTREL_STORE as given (empty: not set).
run_result with_store(const temp_install &t, const std::vector<std::string> &args,
                      const std::string &store_variable, const std::string &input = "") {
  return run_admin(t, args, input, store_variable);
}

size_t lines(const std::string &text) {
  return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

// The same URI with a password in it (the test server trusts its users,
// so the password is taken and not checked).
std::string with_password(std::string uri, const std::string &password) {
  const size_t at = uri.find("vantrel@");
  return at == std::string::npos ? uri : uri.replace(at, 8, "vantrel:" + password + "@");
}

// A setting that tells the stores apart, written through the library.
void set_where(const std::string &path, const std::string &value) {
  DBENG eng = nullptr;
  DBHANDLE db = nullptr;
  ASSERT_TRUE(db_init_englog(&eng, nullptr));
  ASSERT_TRUE(db_init_db(eng, path.c_str(), &db)) << db_last_failure(nullptr).reason;
  EXPECT_TRUE(db_exec_query("INSERT INTO Parameter (Parameter, Value) VALUES ('WHERE', ?)",
                            "Insert failed @test", db, {value}));
  db_close_db(&db);
  db_close_eng(&eng);
}

TEST(admin_store_uri, TheStoreIsTheOptionsThenTheEnvironmentsThenTheRegistrysStoreThenItsPath) {
  temp_install t;
  const std::string in_registry = fresh_pg_database(true);
  const std::string in_environment = fresh_pg_database(true);
  const std::string in_option = fresh_pg_database(true);
  ASSERT_FALSE(in_registry.empty() || in_environment.empty() || in_option.empty());
  set_where(t.db_path, "path");
  set_where(in_registry, "registry");
  set_where(in_environment, "environment");
  set_where(in_option, "option");

  EXPECT_EQ(run_admin(t, {"get", "WHERE"}).output, "path\n");
  registry_with(t, registry_value("Store", in_registry));
  EXPECT_EQ(run_admin(t, {"get", "WHERE"}).output, "registry\n")
      << "the registry's Store comes before its Path";
  EXPECT_EQ(with_store(t, {"get", "WHERE"}, in_environment).output, "environment\n");
  EXPECT_EQ(with_store(t, {"get", "WHERE", "--store", in_option}, in_environment).output,
            "option\n");
  EXPECT_EQ(with_store(t, {"--store", t.db_path, "get", "WHERE"}, in_environment).output,
            "path\n")
      << "--store names a file as well";

  // Writes go to the same store as reads.
  ASSERT_EQ(with_store(t, {"words", "add", "Adult", "casino"}, in_environment).code, 0);
  EXPECT_EQ(with_store(t, {"words", "list", "--format", "csv"}, in_environment).output,
            "group,word\nAdult,casino\n");
  EXPECT_EQ(run_admin(t, {"words", "list", "--format", "csv"}).output, "group,word\n");
  EXPECT_EQ(with_store(t, {"report", "sites", "--format", "csv"}, in_environment).code, 0);

  // The help says so.
  const run_result help = run_admin(t, {"--help"});
  EXPECT_TRUE(has(help.output, "VANTREL_STORE")) << help.output;
  EXPECT_TRUE(has(help.output, "\"Store\"")) << help.output;
  EXPECT_TRUE(has(help.output, "postgresql://")) << help.output;
}

// The monitor does not fall back to its file when "Store" is no URI, and
// neither does the tool.
TEST(admin_store_uri, ARegistryStoreThatIsNoUriIsRefusedInOneLine) {
  temp_install t;
  registry_with(t, registry_value("Store", "/var/lib/vantrel/KWData.mdb"));
  const run_result r = run_admin(t, {"words", "add", "Adult", "casino"});
  EXPECT_EQ(r.code, 1) << r.output;
  EXPECT_EQ(lines(r.output), 1u) << r.output;
  EXPECT_TRUE(has(r.output, "\"Store\"")) << r.output;
  EXPECT_TRUE(has(r.output, "no postgresql:// URI")) << r.output;
  EXPECT_EQ(t.query_int("SELECT COUNT(*) FROM KeyWords"), 0) << "the file in Path was used";
}

TEST(admin_store_uri, AUriThatCannotBeUsedIsOneLineNamingItWithoutItsPassword) {
  temp_install t;
  pg_test_server &server = pg_test_server::get();
  ASSERT_TRUE(server.running()) << server.problem();
  const std::string secret = "hunter2-secret";
  const std::string empty = fresh_pg_database(false);
  ASSERT_FALSE(empty.empty());
  struct failure_case {
    const char *name;
    std::string uri;
    std::string says;
  };
  const std::vector<failure_case> cases = {
      {"refused login", server.uri("postgres", "nobody_here", secret),
       "cannot open the store " + db_store_name(server.uri("postgres", "nobody_here", secret)) +
           ": "},
      {"no schema", with_password(empty, secret),
       db_store_name(with_password(empty, secret)) +
           " is not a Vantrel store (it has no Sites table)"},
      {"no server", "postgresql://vantrel:" + secret + "@/vantrel?host=" + t.root +
                        "/no-server-here&connect_timeout=2",
       "cannot open the store postgresql://vantrel:***@/vantrel?host="},
      // libpq's own complaint quotes the malformed password.
      {"malformed password", "postgresql://vantrel:" + secret + "%zz@/vantrel?host=" + t.root,
       "cannot open the store postgresql://vantrel:***@/vantrel?host="},
      {"password parameter", server.uri("postgres", "nobody_here") + "&password=" + secret,
       "password=***"},
  };
  const std::vector<std::vector<std::string>> commands = {
      {"user", "list"}, {"words", "add", "Adult", "casino"}, {"report", "sites"}, {"get"}};
  for (const failure_case &c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto &command : commands) {
      SCOPED_TRACE(command[0]);
      std::vector<std::string> args = {"--store", c.uri};
      args.insert(args.end(), command.begin(), command.end());
      for (const run_result &r : {run_admin(t, args), with_store(t, command, c.uri)}) {
        EXPECT_EQ(r.code, 1) << r.output;
        EXPECT_EQ(lines(r.output), 1u) << r.output;
        EXPECT_TRUE(has(r.output, c.says)) << r.output;
        EXPECT_FALSE(has(r.output, secret)) << r.output;
      }
    }
  }
  if (!cases[1].uri.empty()) {
    registry_with(t, registry_value("Store", cases[1].uri));
    const run_result r = run_admin(t, {"group", "list"});
    EXPECT_EQ(r.code, 1) << r.output;
    EXPECT_TRUE(has(r.output, cases[1].says)) << r.output;
    EXPECT_FALSE(has(r.output, secret)) << r.output;
  }
}

// Every command on a store whose URI holds a password, the ones that fail
// included: the password is in none of their output.
TEST(admin_store_uri, APasswordInTheUriAppearsInNoOutput) {
  temp_install t;
  const std::string secret = "hunter2-secret";
  const std::string uri = with_password(fresh_pg_database(true), secret);
  ASSERT_TRUE(has(uri, secret));
  {
    DBENG eng = nullptr;
    DBHANDLE db = nullptr;
    ASSERT_TRUE(db_init_englog(&eng, nullptr));
    ASSERT_TRUE(db_init_db(eng, uri.c_str(), &db));
    std::string problem;
    // A refused statement: its failure line names the store.
    EXPECT_TRUE(db_run_script(
        db,
        "CREATE FUNCTION refuse_boom() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN RAISE "
        "EXCEPTION 'refused'; END $$; CREATE TRIGGER refuse_boom BEFORE INSERT ON ToDo FOR "
        "EACH ROW EXECUTE FUNCTION refuse_boom()",
        &problem))
        << problem;
    db_close_db(&db);
    db_close_eng(&eng);
  }
  const std::vector<std::vector<std::string>> commands = {
      {"user", "add", "ann"},  {"user", "list"},         {"user", "password", "nobody"},
      {"words", "add", "Adult", "casino"},               {"words", "list"},
      {"group", "add", "198.051.100.XXX", "--id", "3", "--type", "site"},
      {"group", "list"},       {"local-mask", "list"},   {"set", "WORKMODE", "IN"},
      {"get"},                 {"get", "NOTSET"},        {"rule", "add", "--event-type", "timer"},
      {"rule", "list"},        {"todo", "add", "1", "1"}, {"todo", "list"},
      {"site", "block", "203.0.113.5"},                  {"report", "sites"},
      {"report", "days", "--format", "json"}};
  std::string everything;
  int failed = 0;
  for (const auto &command : commands) {
    std::vector<std::string> args = {"--store", uri};
    args.insert(args.end(), command.begin(), command.end());
    const run_result a = with_store(t, args, "", "pw-1\n");
    const run_result b = with_store(t, command, uri, "pw-2\n");
    everything += a.output + b.output;
    failed += (a.code != 0) + (b.code != 0);
  }
  EXPECT_GE(failed, 4) << "the failing commands did not fail: " << everything;
  EXPECT_TRUE(has(everything, "refused")) << everything;
  EXPECT_TRUE(has(everything, "the store " + db_store_name(uri))) << everything;
  EXPECT_FALSE(has(everything, secret)) << everything;
}

}  // namespace
