// Rules firing on a store that other monitors write to: each monitor's
// Event row gets its own key, even when another monitor books the same
// rule for the same user, type and second while this one's firing is
// still under way.
#include <chrono>
#include <string>
#include <thread>

#include "rules/rules_fixture.h"
#include "store/pg_server.h"

namespace {

class fire_shared_store : public rules_test {
 protected:
  std::string uri;
  LOGHANDLE other_log = nullptr;
  DBENG other_engine = nullptr;
  DBHANDLE other = nullptr;  // the other monitor's connection

  void SetUp() override {
    pg_test_server &server = pg_test_server::get();
    ASSERT_TRUE(server.running()) << server.problem();
    uri = server.fresh_database(true);
    ASSERT_FALSE(uri.empty());
    store_set_uri(uri.c_str());
    rules_test::SetUp();
    other_log = logit_init((t.install_dir + "other.log").c_str(), 1);
    ASSERT_NE(other_log, nullptr);
    ASSERT_TRUE(db_init_englog(&other_engine, other_log));
    ASSERT_TRUE(db_init_db(other_engine, uri.c_str(), &other));
  }
  void TearDown() override {
    db_close_db(&other);
    db_close_eng(&other_engine);
    logit_close(&other_log);
    rules_test::TearDown();
    store_set_uri("");
  }

  long long other_count(const char *sql, db_params params = {}) {
    long long n = -1;
    if (db_open_table(sql, "Count failed @test", other, params) && !db_eof(other)) {
      int64_t v = 0;
      if (db_getint64_at(other, 0, &v)) n = v;
    }
    db_close_table(other);
    return n;
  }
};

// This monitor's firing inserts its Event row and then waits on the rule's
// row, which the other monitor's pass holds; meanwhile the other monitor
// books the same rule for the same second and commits. The newest Event
// of that user, type and second is then the other monitor's: only the
// insert's own key finds this monitor's row.
TEST_F(fire_shared_store, each_monitor_gets_its_own_event_key_for_the_same_rule_and_second) {
  store_sql(t,
            "INSERT INTO RULES (EventType, Freq, Thresh, Descript, UserId) VALUES (2, 0, 1, "
            "'shared', 4);"
            "INSERT INTO ToDo (RuleID, FunctionID, ObjID) SELECT RuleID, 1, 9 FROM RULES;");
  printed([] { ASSERT_EQ(ev_load_rules(0), 1); });
  const long long rule = other_count("SELECT RuleID FROM RULES");

  ASSERT_EQ(db_begin(other), 1);
  ASSERT_EQ(db_exec_query("UPDATE Rules SET Fired = Fired WHERE RuleID = ?", "Update failed @test",
                          other, {rule}),
            1);
  std::thread mine([] {
    testing::internal::CaptureStdout();
    ev_process_event(EV_WS_ACCESS, 1.0, OBJ_WORKSTATION, 70);
    testing::internal::GetCapturedStdout();
  });
  // This monitor's row is in (committed on its own) once the firing waits.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (other_count("SELECT count(*) FROM Event") < 1 &&
         std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  int64_t theirs = 0;
  const int booked = db_insert_key(
      "INSERT INTO Event (UserId, EventType, Description, DateInt, TimeInt, ObjType, ObjID, "
      "RuleID, TValue) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?);",
      "Insert Failed @other monitor", other, "EventId",
      {4, EV_WS_ACCESS, "shared", TODAY, NOW, OBJ_WORKSTATION, 71, rule, 1.0}, &theirs);
  db_commit(other);
  mine.join();
  ASSERT_EQ(booked, 1);

  const long long own =
      other_count("SELECT EventId FROM Event WHERE ObjID = ?", {70});
  ASSERT_GT(own, 0);
  EXPECT_NE(own, theirs);
  EXPECT_EQ(other_count("SELECT ObjID FROM Event WHERE EventId = ?", {static_cast<long long>(theirs)}),
            71);
  // Both rows are of the same user, type and second; this monitor's
  // action and e-mail request hang on its own.
  EXPECT_EQ(other_count("SELECT count(*) FROM Event WHERE UserId = 4 AND EventType = 2 AND "
                        "TimeInt = ?",
                        {NOW}),
            2);
  EXPECT_EQ(other_count("SELECT count(*) FROM Action"), 1);
  EXPECT_EQ(other_count("SELECT EventId FROM Action"), own);
  const std::vector<email_request> sent = requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].event_id, own);
  EXPECT_EQ(sent[0].action_id, other_count("SELECT ActionId FROM Action"));
}

}  // namespace
