// Rule evaluation and firing: which events make which rules fire, the
// rows a firing books, the to-dos' actions and e-mail requests on the real
// queue, and the failures that must not hang actions on the wrong event.
#include <string>
#include <vector>

#include "platform/platform_log.h"
#include "rules/rules_fixture.h"

namespace {

class fire_test : public rules_test {
 protected:
  // Loads what the test put in the store.
  void load() {
    printed([] { ASSERT_EQ(ev_load_rules(0), 1); });
  }
  std::string event_tvalues() {
    return rows("SELECT printf('%g', TValue) AS x FROM Event ORDER BY EventId");
  }
};

struct event_in {
  double value;
  int object_type;
  int object_id;
};

struct eval_case {
  const char *name;
  rule_row rule;
  std::vector<event_in> events;  // all of the rule's event type
  std::vector<size_t> fires_at;  // indexes into events
  std::string tvalues;           // TValue of each Event row, "%g"
};

std::vector<event_in> timer_day() {
  std::vector<event_in> hours;
  for (int hour = 0; hour < 24; ++hour) hours.push_back({hour * 10000.0, OBJ_NONE, 0});
  return hours;
}

std::vector<size_t> from_to(size_t first, size_t last) {
  std::vector<size_t> v;
  for (size_t i = first; i <= last; ++i) v.push_back(i);
  return v;
}

event_in access_of(int id) { return {1.0, OBJ_WORKSTATION, id}; }

TEST_F(fire_test, which_events_fire_a_rule) {
  const eval_case cases[] = {
      {"a count to 5 fires at every fifth event",
       {.freq = 0, .thresh = 5},
       {access_of(1), access_of(2), access_of(3), access_of(4), access_of(5), access_of(6),
        access_of(7), access_of(8), access_of(9), access_of(10), access_of(11)},
       {4, 9},
       "5 5"},
      {"a count to 0 fires at every event",
       {.freq = 0, .thresh = 0},
       {access_of(1), access_of(2), access_of(3)},
       {0, 1, 2},
       "1 1 1"},
      {"a count to 1 fires at every event",
       {.freq = 0, .thresh = 1},
       {access_of(1), access_of(1), access_of(2)},
       {0, 1, 2},
       "1 1 1"},
      {"a count of one object counts only that object",
       {.freq = 0, .thresh = 2, .obj_type = OBJ_WORKSTATION, .obj_id = 42},
       {access_of(42),
        {1.0, OBJ_SITE, 42},
        access_of(43),
        access_of(42),
        access_of(43),
        access_of(42),
        access_of(42)},
       {3, 6},
       "2 2"},
      {"a mean fires when the mean since the last firing reaches the threshold",
       {.freq = 1, .thresh = 5},
       {{2, OBJ_WORKSTATION, 1},
        {4, OBJ_WORKSTATION, 1},
        {9, OBJ_WORKSTATION, 1},
        {6, OBJ_WORKSTATION, 1},
        {4, OBJ_WORKSTATION, 1}},
       {2, 3},
       "5 6"},
      {"a mean of one object leaves out the others",
       {.freq = 7, .thresh = 5, .obj_type = OBJ_WORKSTATION, .obj_id = 42},
       {{10, OBJ_WORKSTATION, 43}, {4, OBJ_WORKSTATION, 42}, {6, OBJ_WORKSTATION, 42}},
       {2},
       "5"},
      {"a value rule on every object fires at every access",
       {.freq = -1, .thresh = 1},
       {access_of(1), access_of(2), access_of(3)},
       {0, 1, 2},
       "1 1 1"},
      {"a value rule of one object fires only for it",
       {.freq = -1, .thresh = 1, .obj_type = OBJ_WORKSTATION, .obj_id = 42},
       {access_of(42), access_of(43), {1.0, OBJ_SITE, 42}, access_of(42)},
       {0, 3},
       "1 1"},
      {"an exact value of one object never fires for another",
       {.freq = 2, .thresh = 1, .obj_type = OBJ_WORKSTATION, .obj_id = 42},
       {access_of(43), access_of(42), {2.0, OBJ_WORKSTATION, 42}},
       {1},
       "1"},
      {"an exact hour fires once a day",
       {.event_type = EV_TIMER, .freq = 2, .thresh = 140000},
       timer_day(),
       {14},
       "140000"},
      {"a value from noon fires every hour to 23:00",
       {.event_type = EV_TIMER, .freq = -1, .thresh = 120000},
       timer_day(),
       from_to(12, 23),
       "120000 130000 140000 150000 160000 170000 180000 190000 200000 210000 220000 230000"},
  };
  for (const eval_case &c : cases) {
    SCOPED_TRACE(c.name);
    rules_stop();
    t.sql("DELETE FROM RULES; DELETE FROM Event;");
    rule_row row = c.rule;
    row.descript = c.name;
    const int id = add_rule(row);
    load();
    const std::string fire_line = std::string(row.obj_id ? "Single Fire " : "Fire ") +
                                  std::to_string(id) + " : " + c.name + "\n";
    std::vector<size_t> fired;
    for (size_t i = 0; i < c.events.size(); ++i) {
      const event_in &e = c.events[i];
      const std::string out =
          printed([&] { ev_process_event(row.event_type, e.value, e.object_type, e.object_id); });
      if (out.empty()) continue;
      EXPECT_EQ(out, fire_line) << "event " << i;
      fired.push_back(i);
    }
    EXPECT_EQ(fired, c.fires_at);
    EXPECT_EQ(event_tvalues(), c.tvalues);
    EXPECT_EQ(t.query_int("SELECT Fired FROM RULES"), static_cast<long long>(c.fires_at.size()));
  }
}

TEST_F(fire_test, events_of_a_type_without_rules_do_nothing) {
  add_rule({.event_type = EV_WS_ACCESS, .thresh = 0});
  load();
  const std::string out = printed([] {
    for (int type : {-1, 0, 1, 3, 10, 11, 1000}) ev_process_event(type, 1.0, OBJ_WORKSTATION, 1);
  });
  EXPECT_EQ(out, "");
  EXPECT_EQ(t.query_int("SELECT count(*) FROM Event"), 0);
}

TEST_F(fire_test, a_firing_books_its_event_and_counts_in_the_rule) {
  const int id = add_rule({.event_type = EV_SITE_BLOCKED,
                           .freq = 0,
                           .thresh = 2,
                           .descript = "blocked twice",
                           .user_id = 8,
                           .fired = 6,
                           .trans = 1});
  load();
  const std::string out = printed([] { ev_process_event(EV_SITE_BLOCKED, 1.0, OBJ_SITE, 55); });
  EXPECT_EQ(out, "Fire " + std::to_string(id) + " : blocked twice\n");

  EXPECT_EQ(t.query_int("SELECT count(*) FROM Event"), 1);
  EXPECT_EQ(
      rows("SELECT RuleID || ' ' || UserId || ' ' || EventType || ' [' || Description || '] ' "
           "|| ObjType || ' ' || ObjID || ' ' || typeof(TValue) || ' ' || TValue || ' ' || "
           "DateInt || ' ' || TimeInt AS x FROM Event"),
      std::to_string(id) + " 8 8 [blocked twice] 4 55 real 2.0 20260314 140509");
  EXPECT_EQ(
      rows("SELECT Fired || ' ' || DateInt || ' ' || TimeInt || ' ' || Trans AS x FROM RULES"),
      "7 20260314 140509 1.0");  // the statistics are not written back

  const ev_rule *r = find_rule(EV_SITE_BLOCKED, id);
  EXPECT_EQ(r->Fired, 7);
  EXPECT_EQ(r->Trans, 0);
  EXPECT_EQ(r->Sum, 0);
  EXPECT_EQ(r->SOS, 0);
}

TEST_F(fire_test, two_rules_on_one_event_fire_in_list_order_each_with_its_own_event) {
  const int loaded_first = add_rule({.thresh = 1, .descript = "one"});
  const int loaded_second = add_rule({.thresh = 1, .descript = "two"});
  load();
  const std::string out = printed([] { ev_process_event(EV_WS_ACCESS, 1.0, OBJ_WORKSTATION, 3); });
  EXPECT_EQ(out, "Fire " + std::to_string(loaded_second) + " : two\nFire " +
                     std::to_string(loaded_first) + " : one\n");
  EXPECT_EQ(rows("SELECT RuleID AS x FROM Event ORDER BY EventId"),
            std::to_string(loaded_second) + " " + std::to_string(loaded_first));
  EXPECT_EQ(t.query_int("SELECT count(DISTINCT EventId) FROM Event"), 2);
}

TEST_F(fire_test, todos_become_actions_and_an_email_todo_a_request_on_the_queue) {
  const int id = add_rule({.event_type = EV_USER_BLOCKED, .thresh = 1, .descript = "mail me"});
  const int mail = add_todo(id, 1, 77);
  const int other = add_todo(id, 2, 88);
  load();

  const std::string out = printed([] { ev_process_event(EV_USER_BLOCKED, 1.0, OBJ_USER, 31); });

  EXPECT_EQ(out, "Fire " + std::to_string(id) + " : mail me\n   DO : " + std::to_string(other) +
                     ") \n   DO : " + std::to_string(mail) + ") \n");
  const long long event_id = t.query_int("SELECT EventId FROM Event");
  ASSERT_GT(event_id, 0);
  // In to-do list order: the later to-do first.
  EXPECT_EQ(
      rows("SELECT EventId || ':' || ActionType || ':' || ObjID || ':[' || Description || ']' "
           "AS x FROM Action ORDER BY ActionId"),
      std::to_string(event_id) + ":2:88:[ ] " + std::to_string(event_id) +
          ":1:77:[Email Pending.\n]");
  const long long mail_action = t.query_int("SELECT ActionId FROM Action WHERE ActionType = 1");
  const std::vector<email_request> expected{
      {31, 77, static_cast<int32_t>(event_id), static_cast<int32_t>(mail_action)}};
  EXPECT_EQ(requests(), expected);
  EXPECT_TRUE(contains(log(), "sent Mail for " + std::to_string(event_id) + " " +
                                  std::to_string(mail_action) + "\n"));
}

TEST_F(fire_test, two_alike_email_todos_each_send_their_own_action) {
  const int id = add_rule({.thresh = 1, .descript = "twice"});
  add_todo(id, 1, 5);
  add_todo(id, 1, 5);
  load();
  printed([] { ev_process_event(EV_WS_ACCESS, 1.0, OBJ_WORKSTATION, 9); });
  const std::vector<email_request> sent = requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(rows("SELECT ActionId AS x FROM Action ORDER BY ActionId"),
            std::to_string(sent[0].action_id) + " " + std::to_string(sent[1].action_id));
}

TEST_F(fire_test, a_rule_without_todos_still_books_its_event) {
  const int id =
      add_rule({.event_type = EV_SITE_AUTOBLOCK, .freq = -1, .thresh = 1, .descript = "auto"});
  load();
  const std::string out = printed([] { ev_process_event(EV_SITE_AUTOBLOCK, 1.0, OBJ_SITE, 4); });
  EXPECT_EQ(out, "Fire " + std::to_string(id) + " : auto\n");
  EXPECT_EQ(t.query_int("SELECT count(*) FROM Event WHERE RuleID = " + std::to_string(id)), 1);
  EXPECT_EQ(t.query_int("SELECT Fired FROM RULES"), 1);
  EXPECT_EQ(t.query_int("SELECT count(*) FROM Action"), 0);
  EXPECT_TRUE(requests().empty());
}

// An earlier Event row of the same user, type and second stands in the
// store; the read-back must not take it for the failed firing's own.
TEST_F(fire_test, a_failed_event_insert_writes_no_actions) {
  struct failure {
    const char *name;
    void (*make)(const temp_install &);
  } failures[] = {
      {"a trigger refuses the row",
       [](const temp_install &store) {
         store.sql(
             "CREATE TRIGGER refuse_event BEFORE INSERT ON Event "
             "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
       }},
      {"the store refuses the statement", [](const temp_install &) { db_fail_next(1); }},
  };
  for (const failure &f : failures) {
    SCOPED_TRACE(f.name);
    rules_stop();
    t.sql(
        "DROP TRIGGER IF EXISTS refuse_event; DELETE FROM RULES; DELETE FROM ToDo; "
        "DELETE FROM Event; DELETE FROM Action;");
    const int id =
        add_rule({.event_type = EV_USER_ACCESS, .thresh = 1, .descript = "lost", .user_id = 4});
    const int todo = add_todo(id, 1, 6);
    load();
    t.sql("INSERT INTO Event (RuleID, UserId, EventType, TimeInt, DateInt) VALUES (0, 4, 5, " +
          std::to_string(NOW) + ", " + std::to_string(TODAY) + ")");
    f.make(t);

    const std::string out = printed([] { ev_process_event(EV_USER_ACCESS, 1.0, OBJ_USER, 2); });

    EXPECT_EQ(out, "Fire " + std::to_string(id) + " : lost\n   DO : " + std::to_string(todo) +
                       ") \nFailed to pickup eventid\n");
    EXPECT_EQ(t.query_int("SELECT count(*) FROM Event"), 1);
    EXPECT_EQ(t.query_int("SELECT count(*) FROM Action"), 0);
    EXPECT_TRUE(requests().empty());
    EXPECT_EQ(t.query_int("SELECT Fired FROM RULES"), 1);
    EXPECT_EQ(find_rule(EV_USER_ACCESS, id)->Trans, 0);
    EXPECT_TRUE(contains(log(), "Insert Failed @ev_fire_rule."));
  }
}

TEST_F(fire_test, a_failed_action_insert_still_sends_the_request_with_action_0) {
  const int id = add_rule({.thresh = 1, .descript = "no action"});
  add_todo(id, 1, 12);
  load();
  t.sql(
      "CREATE TRIGGER refuse_action BEFORE INSERT ON Action "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  printed([] { ev_process_event(EV_WS_ACCESS, 1.0, OBJ_WORKSTATION, 70); });
  const int32_t event_id = static_cast<int32_t>(t.query_int("SELECT EventId FROM Event"));
  EXPECT_EQ(requests(), (std::vector<email_request>{{70, 12, event_id, 0}}));
  EXPECT_TRUE(contains(log(), "Insert Failed @ev_write_action."));
  EXPECT_TRUE(contains(log(), "sent Mail for " + std::to_string(event_id) + " 0\n"));
}

TEST(email_request, layout_little_endian_with_zero_reserved_bytes) {
  uint8_t bytes[EMAIL_REQUEST_SIZE];
  std::memset(bytes, 0xAA, sizeof bytes);
  encode_email_request({-2, 0x01020304, 7, 65536}, bytes);
  const uint8_t expected[EMAIL_REQUEST_SIZE] = {0xF0, 0, 0, 0, 0xFE, 0xFF, 0xFF, 0xFF, 4, 3,
                                                2,    1, 7, 0, 0,    0,    0,    0,    1, 0};
  EXPECT_EQ(std::memcmp(bytes, expected, sizeof bytes), 0);

  email_request back{};
  ASSERT_TRUE(decode_email_request(bytes, sizeof bytes, &back));
  EXPECT_EQ(back, (email_request{-2, 0x01020304, 7, 65536}));
  EXPECT_FALSE(decode_email_request(bytes, sizeof bytes - 1, &back));
  bytes[0] = 0xF1;
  EXPECT_FALSE(decode_email_request(bytes, sizeof bytes, &back));
}

// A full "RAZURIR" queue loses the request, with a log line; the firing,
// its Action row and the next event go on.
TEST_F(fire_test, a_full_email_queue_loses_the_request_and_nothing_else) {
  const int id = add_rule({.thresh = 1, .descript = "queue full"});
  add_todo(id, 1, 5);
  load();
  uint8_t filler[EMAIL_REQUEST_SIZE];
  encode_email_request({1, 2, 3, 4}, filler);
  int queued = 0;
  while (queued < 100 && msg_write(EMAIL_QUEUE, reinterpret_cast<const char *>(filler),
                                   sizeof filler))
    ++queued;
  ASSERT_GT(queued, 0);
  ASSERT_LT(queued, 100) << "the queue never filled";
  // The platform layer's lines reach err.log through the function the
  // service registers; here the test keeps them.
  static std::string platform_lines;
  platform_lines.clear();
  platform_set_log([](const char *line) { platform_lines += std::string(line) + "\n"; });
  printed([] { ev_process_event(EV_WS_ACCESS, 1.0, OBJ_WORKSTATION, 9); });
  platform_set_log(nullptr);
  EXPECT_EQ(t.query_int("SELECT count(*) FROM Action WHERE ActionType = 1"), 1);
  EXPECT_TRUE(contains(platform_lines, "RAZURIR"));
  EXPECT_EQ(requests().size(), static_cast<size_t>(queued));  // the fillers only
  printed([] { ev_process_event(EV_WS_ACCESS, 1.0, OBJ_WORKSTATION, 9); });
  EXPECT_EQ(t.query_int("SELECT count(*) FROM Event"), 2);
  EXPECT_EQ(requests().size(), 1u);  // room again: the next request goes out
}

}  // namespace
