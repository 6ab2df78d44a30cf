// vantrel-admin's edits of a real store made from the schema, with no
// monitor, on both stores (the SQLite file and a PostgreSQL database the
// registry's "Store" names): each command's rows, texts kept byte for
// byte, one transaction a command, a locked store waited for and then
// given up on, and the stores it refuses.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "admin_test_stores.h"
#include "support/monitor_process.h"
#include "support/temp_install.h"

namespace {

using json = nlohmann::json;

std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> out;
  size_t at = 0, end;
  while ((end = text.find('\n', at)) != std::string::npos) {
    out.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

// The first JSON array line of the output.
json json_of(const std::string &output) {
  for (const std::string &line : lines_of(output))
    if (!line.empty() && line[0] == '[') return json::parse(line);
  ADD_FAILURE() << "no JSON in " << output;
  return json::array();
}

class admin_store : public ::testing::TestWithParam<store_kind> {
 protected:
  temp_install t;
  test_store s;
  void SetUp() override { ASSERT_TRUE(s.make(t, GetParam())); }
  run_result admin(const std::vector<std::string> &args, const std::string &input = "") {
    return run_admin(t, args, input);
  }
  long long q(const std::string &sql, db_params params = {}) { return s.query_int(sql, params); }
};

INSTANTIATE_TEST_SUITE_P(Stores, admin_store,
                         ::testing::Values(store_kind::sqlite, store_kind::postgres),
                         store_kind_name);

TEST_P(admin_store, UsersGetTheirPasswordFromStandardInputAndNeverShowIt) {
  run_result r = admin({"user", "add", "ann", "--capability", "7", "--setup-type", "1"},
                       "S3cret-pw\r\n");
  ASSERT_EQ(r.code, 0) << r.output;
  std::string everything = r.output;
  EXPECT_EQ(s.query_text("SELECT Password FROM Users WHERE Name = 'ann'"), "S3cret-pw");
  EXPECT_EQ(q("SELECT CapabilityCode * 10 + SetupType FROM Users WHERE Name = 'ann'"), 71);

  struct refused {
    std::vector<std::string> args;
    std::string input;
    int code;
    const char *reason;
  };
  const refused cases[] = {
      {{"user", "add", "ann"}, "Other-pw\n", 1, "there is already a user 'ann'"},
      {{"user", "add", "bob"}, "S3cret-pw\n", 1, "another user has this password"},
      {{"user", "add", "bob"}, "\n", 2, "the password is empty"},
      {{"user", "add", "bob"}, "", 2, "no password on standard input"},
      {{"user", "add", "bob"}, std::string(100, 'p') + "\n", 2, "longer than 99 bytes"},
      {{"user", "password", "nobody"}, "Other-pw\n", 1, "there is no user 'nobody'"},
  };
  for (const refused &c : cases) {
    SCOPED_TRACE(c.reason);
    r = admin(c.args, c.input);
    EXPECT_EQ(r.code, c.code) << r.output;
    EXPECT_TRUE(has(r.output, c.reason)) << r.output;
    everything += r.output;
  }
  EXPECT_EQ(q("SELECT COUNT(*) FROM Users"), 1);

  r = admin({"user", "password", "ann"}, "N3w-pw\n");
  ASSERT_EQ(r.code, 0) << r.output;
  everything += r.output;
  EXPECT_EQ(s.query_text("SELECT Password FROM Users WHERE Name = 'ann'"), "N3w-pw");

  r = admin({"user", "list", "--format", "json"});
  ASSERT_EQ(r.code, 0) << r.output;
  everything += r.output;
  const json users = json_of(r.output);
  ASSERT_EQ(users.size(), 1u);
  EXPECT_EQ(users[0]["name"], "ann");
  EXPECT_EQ(users[0]["capability"], 7);
  EXPECT_FALSE(users[0].contains("password"));
  for (const char *secret : {"S3cret-pw", "N3w-pw", "Other-pw"})
    EXPECT_FALSE(has(everything, secret)) << secret;
}

TEST_P(admin_store, RemovingAUserTakesItsStatisticsAndGroupsButNotItsAccesses) {
  s.script("INSERT INTO Users (UserId, Name, Password) VALUES (5, 'fred', 'fred'), (6, 'ann', 'a');"
        "INSERT INTO Userstat (UserId, Hits) VALUES (5, 3), (6, 1);"
        "INSERT INTO GroupXRef (GroupId, AddressId, GroupType) VALUES (11, 5, 5), (11, 6, 5), "
        "(3, 5, 1);"
        "INSERT INTO XRef (WorkStationId, SiteId, UserId, DateInt) VALUES (1, 1, 5, 20260601)");
  run_result r = admin({"user", "remove", "fred"});
  ASSERT_EQ(r.code, 0) << r.output;
  EXPECT_EQ(q("SELECT COUNT(*) FROM Users WHERE UserId = 5"), 0);
  EXPECT_EQ(q("SELECT COUNT(*) FROM Userstat WHERE UserId = 5"), 0);
  EXPECT_EQ(q("SELECT COUNT(*) FROM GroupXRef WHERE AddressId = 5 AND GroupType = 5"), 0);
  EXPECT_EQ(q("SELECT COUNT(*) FROM GroupXRef WHERE AddressId = 5 AND GroupType = 1"), 1)
      << "a workstation's group row with the same number went too";
  EXPECT_EQ(q("SELECT COUNT(*) FROM XRef WHERE UserId = 5"), 1);
  EXPECT_EQ(q("SELECT COUNT(*) FROM Users") + q("SELECT COUNT(*) FROM Userstat"), 2);
  r = admin({"user", "remove", "fred"});
  EXPECT_EQ(r.code, 1) << r.output;
}

// Names, words, settings and descriptions with quotes, bars, SQL, format
// directives and bytes that are not ASCII (or not UTF-8) are stored as
// given and listed as given. A PostgreSQL database holds UTF-8 only.
TEST_P(admin_store, TextsAreStoredAndShownExactlyAsGiven) {
  const std::vector<std::string> texts = {
      "O'Brien",  "a|b|c",          "x'); DROP TABLE Users; --", "Zo\xc3\xab \xe2\x82\xac",
      "%s%n%x",   "\"quoted\"",     "comma, and \"quote\"",       " edges ",
      "back\\slash", "\xff\xfe"};
  const size_t not_utf8 = texts.size() - 1;
  for (size_t i = 0; i < texts.size(); ++i) {
    const std::string &text = texts[i];
    const std::string key = "KEY" + std::to_string(i);
    SCOPED_TRACE(i);
    if (s.postgres() && i == not_utf8) {
      // Each byte outside a UTF-8 sequence is kept as its Latin-1 sign
      // there, and the same bytes find the row again.
      const std::string kept = "\xc3\xbf\xc3\xbe";
      ASSERT_EQ(admin({"user", "add", text}, "pw-" + std::to_string(i) + "\n").code, 0);
      ASSERT_EQ(admin({"words", "add", text, text, "plain"}).code, 0);
      ASSERT_EQ(admin({"set", key, text}).code, 0);
      ASSERT_EQ(admin({"rule", "add", "--event-type", "timer", "--descript", text}).code, 0);
      EXPECT_EQ(s.query_text("SELECT Value FROM Parameter WHERE Parameter = ?", {key}), kept);
      EXPECT_EQ(admin({"get", key}).output, kept + "\n");
      EXPECT_TRUE(has(admin({"words", "list", text}).output, kept));
      continue;
    }
    ASSERT_EQ(admin({"user", "add", text}, "pw-" + std::to_string(i) + "\n").code, 0);
    ASSERT_EQ(admin({"words", "add", text, text, "plain"}).code, 0);
    ASSERT_EQ(admin({"set", key, text}).code, 0);
    ASSERT_EQ(admin({"rule", "add", "--event-type", "timer", "--descript", text}).code, 0);
    EXPECT_EQ(s.query_text("SELECT Name FROM Users WHERE Password = ?",
                           {"pw-" + std::to_string(i)}),
              text);
    EXPECT_EQ(s.query_text("SELECT KeyWord FROM KeyWords WHERE KeyWordGroup = ? AND KeyWord <> "
                           "'plain'",
                           {text}),
              text);
    EXPECT_EQ(s.query_text("SELECT Value FROM Parameter WHERE Parameter = ?", {key}), text);
    EXPECT_EQ(s.query_text("SELECT Descript FROM RULES WHERE RuleID = ?",
                           {static_cast<long long>(i + 1)}),
              text);
    // Shown as stored: alone by get, in a table, and in csv fields.
    EXPECT_EQ(admin({"get", key}).output, text + "\n");
    EXPECT_TRUE(has(admin({"words", "list", text}).output, text));
  }
  const size_t stored = texts.size();
  const run_result csv = admin({"user", "list", "--format", "csv"});
  ASSERT_EQ(csv.code, 0);
  EXPECT_TRUE(has(csv.output, "\n1,O'Brien,")) << csv.output;
  EXPECT_TRUE(has(csv.output, "\n3,x'); DROP TABLE Users; --,")) << csv.output;
  EXPECT_TRUE(has(csv.output, "\n7,\"comma, and \"\"quote\"\"\",")) << csv.output;
  EXPECT_TRUE(has(csv.output, "\n8,\" edges \",")) << csv.output;
  EXPECT_TRUE(has(csv.output, s.postgres() ? "\n10,\xc3\xbf\xc3\xbe," : "\n10,\xff\xfe,"))
      << "bytes that are not UTF-8 are kept in csv";
  const json users = json_of(admin({"user", "list", "--format", "json"}).output);
  ASSERT_EQ(users.size(), stored);
  EXPECT_EQ(users[3]["name"], texts[3]);
  EXPECT_EQ(users[6]["name"], texts[6]);
  EXPECT_EQ(q("SELECT COUNT(*) FROM Users"), static_cast<long long>(stored))
      << "a name that looks like SQL changed the table";
}

TEST_P(admin_store, TheTableFormEscapesControlCharactersOnly) {
  for (const char *word : {"a\x1b[2J", "tab\tbed", "Zo\xc3\xab"})
    s.sql("INSERT INTO KeyWords (KeyWordGroup, KeyWord) VALUES ('G', ?)", {word});
  const run_result table = admin({"words", "list", "G"});
  EXPECT_TRUE(has(table.output, "a\\x1b[2J")) << table.output;
  EXPECT_TRUE(has(table.output, "tab\\x09bed")) << table.output;
  EXPECT_TRUE(has(table.output, "Zo\xc3\xab")) << table.output;
  EXPECT_EQ(table.output.find('\x1b'), std::string::npos);
  const run_result csv = admin({"words", "list", "G", "--format", "csv"});
  EXPECT_TRUE(has(csv.output, "G,a\x1b[2J\n")) << "csv keeps the bytes";
}

TEST_P(admin_store, GroupAndLocalMasksGoToTheirKindOfRow) {
  struct mask_case {
    std::vector<std::string> args;
    const char *mask;
    int group, type, control;
  };
  const mask_case cases[] = {
      {{"198.051.100.1XX", "--id", "3", "--type", "workstation", "--control", "2"},
       "198.051.100.1XX", 3, 1, 2},
      {{"198.051.100.XXX", "--id", "12", "--type", "workstation"}, "198.051.100.XXX", 12, 3, 0},
      {{"203.000.113.XXX", "--id", "20", "--type", "site"}, "203.000.113.XXX", 20, 4, 0},
  };
  for (const mask_case &c : cases) {
    SCOPED_TRACE(c.mask);
    std::vector<std::string> args = {"group", "add"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    run_result r = admin(args);
    ASSERT_EQ(r.code, 0) << r.output;
    const std::string where = std::string(" FROM GroupMask WHERE GroupMask = '") + c.mask + "'";
    EXPECT_EQ(q("SELECT GroupId * 100 + GroupType * 10 + Control" + where),
              c.group * 100 + c.type * 10 + c.control);
    r = admin(args);
    EXPECT_EQ(r.code, 0) << r.output;
    EXPECT_TRUE(has(r.output, "nothing changed")) << r.output;
    EXPECT_EQ(q("SELECT COUNT(*)" + where), 1);
  }
  const json list = json_of(admin({"group", "list", "--format", "json"}).output);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0], json::parse(R"({"mask":"198.051.100.1XX","group":3,"type":"workstation control","control":2})"));

  // --type narrows a removal; a mask that matches nothing fails.
  EXPECT_EQ(admin({"group", "remove", "203.000.113.XXX", "--type", "workstation"}).code, 1);
  EXPECT_EQ(admin({"group", "remove", "203.000.113.XXX", "--type", "site"}).code, 0);
  EXPECT_EQ(admin({"group", "remove", "198.051.100.1XX", "--id", "4"}).code, 1);
  EXPECT_EQ(admin({"group", "remove", "198.051.100.1XX"}).code, 0);
  EXPECT_EQ(q("SELECT COUNT(*) FROM GroupMask"), 1);

  ASSERT_EQ(admin({"local-mask", "add", "198.051.100.XXX"}).code, 0);
  EXPECT_TRUE(has(admin({"local-mask", "add", "198.051.100.XXX"}).output, "nothing changed"));
  ASSERT_EQ(admin({"local-mask", "add", "203.000.113.XXX", "--type", "2"}).code, 0);
  EXPECT_EQ(q("SELECT COUNT(*) FROM IPLicMask"), 2);
  EXPECT_EQ(q("SELECT Type FROM IPLicMask WHERE Mask = '203.000.113.XXX'"), 2);
  EXPECT_EQ(admin({"local-mask", "remove", "203.000.113.XXX"}).code, 0);
  EXPECT_EQ(admin({"local-mask", "remove", "203.000.113.XXX"}).code, 1);
  EXPECT_EQ(admin({"local-mask", "list", "--format", "csv"}).output, "mask,type\n198.051.100.XXX,0\n");
}

TEST_P(admin_store, WordsAreAddedOnceAndRemovedOneByOne) {
  run_result r = admin({"words", "add", "Adult", "casino", "poker", "casino"});
  ASSERT_EQ(r.code, 0) << r.output;
  EXPECT_TRUE(has(r.output, "2 words added")) << r.output;
  r = admin({"words", "add", "Adult", "poker", "dice"});
  EXPECT_TRUE(has(r.output, "'poker' is there already")) << r.output;
  EXPECT_EQ(q("SELECT COUNT(*) FROM KeyWords WHERE KeyWordGroup = 'Adult'"), 3);
  ASSERT_EQ(admin({"words", "add", "Other", "casino"}).code, 0);
  EXPECT_EQ(admin({"words", "remove", "Adult", "casino"}).code, 0);
  EXPECT_EQ(admin({"words", "remove", "Adult", "casino"}).code, 1);
  EXPECT_EQ(q("SELECT COUNT(*) FROM KeyWords WHERE KeyWord = 'casino'"), 1);
  // By group and word, byte by byte, on both stores.
  EXPECT_EQ(admin({"words", "list", "--format", "csv"}).output,
            "group,word\nAdult,dice\nAdult,poker\nOther,casino\n");
}

TEST_P(admin_store, RulesTakeEveryColumnByNameAndTakeTheirToDosAlong) {
  run_result r = admin({"rule", "add", "--event-type", "user-blocked", "--user-id", "4",
                        "--obj-type", "user", "--obj-id", "9", "--freq", "-1", "--thresh", "3",
                        "--fired", "2", "--trans", "1.5", "--sum", "-2.25", "--sos", "1e3",
                        "--descript", "too many blocks", "--date-int", "2026-06-14",
                        "--time-int", "93000"});
  ASSERT_EQ(r.code, 0) << r.output;
  // Column names work as options too, in any letter case.
  r = admin({"rule", "add", "--EventType", "7", "--ObjID", "0"});
  ASSERT_EQ(r.code, 0) << r.output;
  const std::pair<const char *, long long> numbers[] = {
      {"EventType", 6}, {"UserId", 4},  {"ObjType", 5},        {"ObjID", 9},      {"Freq", -1},
      {"Thresh", 3},    {"Fired", 2},   {"DateInt", 20260614}, {"TimeInt", 93000}};
  for (const auto &[column, value] : numbers)
    EXPECT_EQ(q(std::string("SELECT ") + column + " FROM RULES WHERE RuleID = 1"), value) << column;
  const std::pair<const char *, double> reals[] = {{"Trans", 1.5}, {"Sum", -2.25}, {"SOS", 1000}};
  for (const auto &[column, value] : reals)
    EXPECT_EQ(s.query_real(std::string("SELECT ") + column + " FROM RULES WHERE RuleID = 1"), value)
        << column;
  EXPECT_EQ(s.query_text("SELECT Descript FROM RULES WHERE RuleID = 1"), "too many blocks");
  EXPECT_EQ(q("SELECT EventType FROM RULES WHERE RuleID = 2"), 7);

  const json rules = json_of(admin({"rule", "list", "--format", "json"}).output);
  ASSERT_EQ(rules.size(), 2u);
  EXPECT_EQ(rules[0]["event_type"], "user-blocked");
  EXPECT_EQ(rules[0]["obj_type"], "user");
  EXPECT_EQ(rules[0]["sum"], -2.25);
  EXPECT_EQ(rules[0]["last_fired"], "2026-06-14 09:30:00");

  EXPECT_EQ(admin({"todo", "add", "1", "1", "42"}).code, 0);
  EXPECT_EQ(admin({"todo", "add", "1", "2"}).code, 0);
  EXPECT_EQ(admin({"todo", "add", "2", "1"}).code, 0);
  r = admin({"todo", "add", "9", "1"});
  EXPECT_EQ(r.code, 1) << r.output;
  EXPECT_TRUE(has(r.output, "there is no rule 9")) << r.output;
  EXPECT_EQ(q("SELECT ObjID FROM ToDo WHERE RuleID = 1 AND FunctionID = 1"), 42);
  EXPECT_EQ(q("SELECT ObjID FROM ToDo WHERE RuleID = 1 AND FunctionID = 2"), 0);

  EXPECT_EQ(admin({"rule", "remove", "1"}).code, 0);
  EXPECT_EQ(q("SELECT COUNT(*) FROM ToDo"), 1) << "the removed rule's to-dos stayed";
  EXPECT_EQ(admin({"todo", "remove", "3"}).code, 0);
  EXPECT_EQ(admin({"todo", "remove", "3"}).code, 1);
  EXPECT_EQ(q("SELECT COUNT(*) FROM ToDo"), 0);
  EXPECT_EQ(admin({"rule", "remove", "1"}).code, 1);
}

TEST_P(admin_store, SettingsAreUpdatedOrAddedAndShownWithWhatTheMonitorUses) {
  s.sql("INSERT INTO Parameter (Parameter, Value) VALUES ('OLDEST_ACCESSDATA', '14'), "
        "('FORCED_LOGOUT', '20'), ('FORCED_LOGOUT', '25')");
  ASSERT_EQ(admin({"set", "OLDEST_ACCESSDATA", "30"}).code, 0);
  ASSERT_EQ(admin({"set", "WORKMODE", "IN"}).code, 0);
  EXPECT_EQ(q("SELECT COUNT(*) FROM Parameter WHERE Parameter = 'OLDEST_ACCESSDATA'"), 1);
  EXPECT_EQ(s.query_text("SELECT Value FROM Parameter WHERE Parameter = 'OLDEST_ACCESSDATA'"),
            "30");
  EXPECT_EQ(s.query_text("SELECT Value FROM Parameter WHERE Parameter = 'WORKMODE'"), "IN");
  // The monitor applies the rows in order: the last of two wins.
  EXPECT_EQ(admin({"get", "FORCED_LOGOUT"}).output, "25\n");
  const run_result unset = admin({"get", "DEFAULT_SGROUP"});
  EXPECT_EQ(unset.code, 1);
  EXPECT_TRUE(has(unset.output, "not set in the store (the monitor uses '5')")) << unset.output;
  const run_result odd = admin({"set", "Forced_Logout", "5"});
  EXPECT_EQ(odd.code, 0);
  EXPECT_TRUE(has(odd.output, "the monitor reads no setting named Forced_Logout")) << odd.output;

  const json all = json_of(admin({"get", "--format", "json"}).output);
  auto find = [&all](const std::string &key, const std::string &source) {
    for (const json &row : all)
      if (row["parameter"] == key && row["source"] == source) return row["value"];
    return json();
  };
  EXPECT_EQ(find("OLDEST_ACCESSDATA", "store"), "30");
  EXPECT_EQ(find("DEFAULT_WGROUP", "initial"), "1");
  EXPECT_EQ(find("AUTOBLOCK", "initial"), "");
  EXPECT_TRUE(find("OLDEST_ACCESSDATA", "initial").is_null());
}

// A failure half-way through a command leaves nothing of it behind.
TEST_P(admin_store, ACommandIsOneTransaction) {
  if (s.postgres())
    s.script("CREATE FUNCTION refuse_boom() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN IF "
             "NEW.KeyWord = 'boom' THEN RAISE EXCEPTION 'refused'; END IF; RETURN NEW; END $$; "
             "CREATE TRIGGER refuse_boom BEFORE INSERT ON KeyWords FOR EACH ROW EXECUTE FUNCTION "
             "refuse_boom()");
  else
    s.sql("CREATE TRIGGER refuse_boom BEFORE INSERT ON KeyWords WHEN NEW.KeyWord = 'boom' BEGIN "
          "SELECT RAISE(ABORT, 'refused'); END");
  const run_result r = admin({"words", "add", "Adult", "first", "second", "boom", "last"});
  EXPECT_EQ(r.code, 1) << r.output;
  EXPECT_TRUE(has(r.output, "refused")) << r.output;
  EXPECT_EQ(q("SELECT COUNT(*) FROM KeyWords"), 0);
}

// Another program holding the store's write lock (as a monitor's pass
// does: on PostgreSQL the store's write turn): the tool waits for it, up
// to 5 s, then gives up and says so; readers are not held up.
TEST_P(admin_store, ALockedStoreIsWaitedForThenGivenUpOn) {
  ASSERT_EQ(admin({"words", "add", "Adult", "before"}).code, 0);  // makes the store a WAL store
  auto hold_lock = [this](std::chrono::milliseconds how_long, bool *locked) {
    DBENG eng = nullptr;
    DBHANDLE db = nullptr;
    *locked = db_init_englog(&eng, nullptr) && db_init_db(eng, s.path().c_str(), &db) &&
              db_begin(db) &&
              db_exec_query("INSERT INTO KeyWords (KeyWordGroup, KeyWord) VALUES (?, ?)",
                            "Insert failed @test", db, {"Other", "held"});
    std::this_thread::sleep_for(how_long);
    db_rollback(db);
    db_close_db(&db);
    db_close_eng(&eng);
  };
  {
    bool locked = false;
    std::thread holder(hold_lock, std::chrono::milliseconds(1500), &locked);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const run_result r = admin({"words", "add", "Adult", "waited"});
    holder.join();
    ASSERT_TRUE(locked);
    EXPECT_EQ(r.code, 0) << r.output;
    EXPECT_EQ(q("SELECT COUNT(*) FROM KeyWords WHERE KeyWord = 'waited'"), 1);
  }
  {
    bool locked = false;
    std::thread holder(hold_lock, std::chrono::milliseconds(7000), &locked);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto begin = std::chrono::steady_clock::now();
    const run_result list = admin({"words", "list"});
    EXPECT_EQ(list.code, 0) << list.output;
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(2))
        << "a reader waited for the writer";
    const run_result r = admin({"words", "add", "Adult", "given-up"});
    const auto waited = std::chrono::steady_clock::now() - begin;
    holder.join();
    ASSERT_TRUE(locked);
    EXPECT_EQ(r.code, 1) << r.output;
    EXPECT_GE(waited, std::chrono::milliseconds(4800));
    EXPECT_EQ(std::count(r.output.begin(), r.output.end(), '\n'), 1) << r.output;
    EXPECT_LT(waited, std::chrono::milliseconds(6800)) << "the writer waited past its 5 s";
    EXPECT_TRUE(has(r.output, "stayed locked for 5 s")) << r.output;
    EXPECT_TRUE(has(r.output, "nothing was changed")) << r.output;
    EXPECT_EQ(q("SELECT COUNT(*) FROM KeyWords WHERE KeyWord = 'given-up'"), 0);
    EXPECT_EQ(q("SELECT COUNT(*) FROM KeyWords WHERE KeyWord = 'held'"), 0);
  }
}

TEST(admin_stores, WhatIsNoVantrelStoreIsRefusedInOneLine) {
  temp_install t(false);
  write_whole_file(t.root + "/text.mdb", "just some text, not a database\n");
  {
    sqlite3 *db = nullptr;
    sqlite3_open((t.root + "/other.mdb").c_str(), &db);
    sqlite3_exec(db, "CREATE TABLE Sites (x)", nullptr, nullptr, nullptr);
    sqlite3_close(db);
  }
  struct store_case {
    std::vector<std::string> args;
    const char *reason;
  };
  const store_case cases[] = {
      {{"user", "list"}, "there is no store at " },  // the registry's, not made
      {{"--store", t.root + "/none.mdb", "words", "list"}, "there is no store at"},
      {{"--store", t.root + "/text.mdb", "words", "list"}, "is not a Vantrel store (it is no SQLite database)"},
      {{"--store", t.root + "/other.mdb", "words", "add", "G", "w"}, "is not a Vantrel store (it has no Workstations table)"},
      {{"--store", t.root, "group", "list"}, "is not a Vantrel store (not a file)"},
  };
  const std::string other_before = read_whole_file(t.root + "/other.mdb");
  const std::string text_before = read_whole_file(t.root + "/text.mdb");
  for (const store_case &c : cases) {
    SCOPED_TRACE(c.reason);
    const run_result r = run_admin(t, c.args);
    EXPECT_EQ(r.code, 1) << r.output;
    EXPECT_EQ(std::count(r.output.begin(), r.output.end(), '\n'), 1) << r.output;
    EXPECT_TRUE(has(r.output, c.reason)) << r.output;
  }
  // A refused file is left exactly as it was: not even its journal is set.
  EXPECT_EQ(read_whole_file(t.root + "/other.mdb"), other_before);
  EXPECT_EQ(read_whole_file(t.root + "/text.mdb"), text_before);
  EXPECT_FALSE(std::filesystem::exists(t.root + "/other.mdb-wal"));
  EXPECT_TRUE(has(run_admin(t, {"user", "list"}).output, t.install_dir + "KWData.mdb"))
      << "the default store is the registry's Path and KWData.mdb";

  // No registry Path: the tool says where it looked.
  t.write_registry("Windows Registry Editor Version 5.00\r\n");
  const run_result r = run_admin(t, {"user", "list"});
  EXPECT_EQ(r.code, 1) << r.output;
  EXPECT_TRUE(has(r.output, "has no \"Path\"")) << r.output;
  EXPECT_TRUE(has(r.output, "--store PATH")) << r.output;
}

}  // namespace
