// Loading, dropping and reloading rules and to-dos: which rows make which
// records in which list and order, the lines printed and logged on the way,
// the descriptions' cut, and the reloads of one rule and of all.
#include <string>
#include <vector>

#include "rules/rules_fixture.h"

namespace {

class load_test : public rules_test {};

TEST_F(load_test, rules_go_to_the_front_of_their_list_and_todos_to_the_first_matching_rule) {
  const int first = add_rule({.event_type = EV_WS_ACCESS,
                              .freq = 3,
                              .thresh = 12,
                              .obj_type = OBJ_WORKSTATION,
                              .obj_id = 42,
                              .descript = "first",
                              .user_id = 8,
                              .fired = 6,
                              .trans = 2,
                              .sum = 7.5,
                              .sos = 30.25});
  const int second = add_rule({.event_type = EV_WS_ACCESS, .descript = "second"});
  const int site = add_rule({.event_type = EV_SITE_ACCESS, .descript = "site"});
  const int todo_a = add_todo(first, 1, 77);
  const int todo_b = add_todo(site, 2, 88);
  add_todo(999, 1, 5);  // no such rule
  const int todo_c = add_todo(first, 2, 99);

  std::string out = printed([] { EXPECT_EQ(ev_load_rules(0), 1); });

  EXPECT_EQ(out,
            // todo_a, for "first": passes over "second" at the front.
            "New eventtype 2\n.)\nNext todo\n"
            // todo_b, for "site": all of list 2 passed over first.
            "New eventtype 2\n..)\nNew eventtype 7\n)\nNext todo\n"
            // the to-do of rule 999: every list walked in vain.
            "New eventtype 2\n..)\nNew eventtype 7\n.)\nNext todo\n"
            // todo_c, for "first" again.
            "New eventtype 2\n.)\nNext todo\n"
            "Close table\n");
  EXPECT_EQ(rule_ids(EV_WS_ACCESS), (std::vector<int>{second, first}));
  EXPECT_EQ(rule_ids(EV_SITE_ACCESS), std::vector<int>{site});
  for (int type : {0, 1, 3, 4, 5, 6, 8, 9, 10}) EXPECT_EQ(ev_rules_of(type), nullptr) << type;

  const ev_rule *r = find_rule(EV_WS_ACCESS, first);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->EventType, EV_WS_ACCESS);
  EXPECT_EQ(r->UserId, 8);
  EXPECT_EQ(r->ObjType, OBJ_WORKSTATION);
  EXPECT_EQ(r->ObjID, 42);
  EXPECT_EQ(r->Freq, 3);
  EXPECT_EQ(r->Thresh, 12);
  EXPECT_EQ(r->Fired, 6);
  EXPECT_EQ(r->Trans, 2);
  EXPECT_EQ(r->Sum, 7.5);
  EXPECT_EQ(r->SOS, 30.25);
  EXPECT_STREQ(r->Descript, "first");
  // The later to-do is at the front.
  std::vector<int> todos;
  for (const ev_todo &td : r->todo_list) {
    todos.push_back(td.ToDoID);
    EXPECT_EQ(td.RuleId, first);
    EXPECT_EQ(td.EventType, EV_WS_ACCESS);
    EXPECT_STREQ(td.text, "");
  }
  EXPECT_EQ(todos, (std::vector<int>{todo_c, todo_a}));
  const ev_todo &front = r->todo_list.front();
  EXPECT_EQ(front.FunctionID, 2);
  EXPECT_EQ(front.ObjID, 99);
  EXPECT_TRUE(find_rule(EV_WS_ACCESS, second)->todo_list.empty());

  const std::string lines = log();
  EXPECT_TRUE(contains(lines, "Loading Rule " + std::to_string(first) + "): first\n"));
  EXPECT_TRUE(contains(lines, "Loading Rule " + std::to_string(site) + "): site\n"));
  EXPECT_TRUE(contains(lines, "Add to rule first  " + std::to_string(todo_a) + ":77\n"));
  EXPECT_TRUE(contains(lines, "Add to rule site  " + std::to_string(todo_b) + ":88\n"));
}

TEST_F(load_test, rows_outside_event_types_1_to_10_are_passed_over_with_their_todos) {
  t.sql(
      "INSERT INTO RULES (EventType, Descript) VALUES (0, 'zero'), (11, 'eleven'), "
      "(-1, 'negative'), (NULL, 'none')");
  t.sql("INSERT INTO ToDo (RuleID, FunctionID) SELECT RuleID, 1 FROM RULES");
  const int kept = add_rule({.event_type = EV_TIMER, .descript = "timer"});

  std::string out = printed([] { EXPECT_EQ(ev_load_rules(0), 1); });

  for (int type = 0; type < EV_TIMER; ++type) EXPECT_EQ(ev_rules_of(type), nullptr) << type;
  EXPECT_EQ(ev_rules_of(11), nullptr);
  EXPECT_EQ(rule_ids(EV_TIMER), std::vector<int>{kept});
  // Four to-dos of unloaded rules, each only walked past the timer rule.
  std::string expected;
  for (int i = 0; i < 4; ++i) expected += "New eventtype 10\n.)\nNext todo\n";
  EXPECT_EQ(out, expected + "Close table\n");
  EXPECT_FALSE(contains(log(), "Add to rule"));
  EXPECT_FALSE(contains(log(), "zero"));
}

TEST_F(load_test, descriptions_are_cut_to_91_bytes_between_characters) {
  const std::string e_acute = "\xC3\xA9";
  struct cut_case {
    std::string stored;
    std::string loaded;
  } cases[] = {
      {std::string(120, 'a'), std::string(91, 'a')},
      {std::string(91, 'b'), std::string(91, 'b')},
      // A two-byte character on bytes 91 and 92 is left out whole.
      {std::string(90, 'c') + e_acute, std::string(90, 'c')},
      {std::string(89, 'd') + e_acute + "x", std::string(89, 'd') + e_acute},
  };
  std::vector<int> ids;
  for (const cut_case &c : cases) ids.push_back(add_rule({.descript = c.stored}));
  printed([] { ev_load_rules(0); });
  for (size_t i = 0; i < ids.size(); ++i) {
    const ev_rule *r = find_rule(EV_WS_ACCESS, ids[i]);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(std::string(r->Descript), cases[i].loaded) << i;
  }
}

TEST_F(load_test, one_rule_by_id_brings_only_its_own_todos) {
  const int a = add_rule({.descript = "a"});
  const int b = add_rule({.descript = "b"});
  add_todo(a, 1, 1);
  const int todo_b = add_todo(b, 2, 2);
  std::string out = printed([&] { EXPECT_EQ(ev_load_rules(b), 1); });
  EXPECT_EQ(rule_ids(EV_WS_ACCESS), std::vector<int>{b});
  EXPECT_EQ(out, "New eventtype 2\n)\nNext todo\nClose table\n");
  ASSERT_FALSE(find_rule(EV_WS_ACCESS, b)->todo_list.empty());
  EXPECT_EQ(find_rule(EV_WS_ACCESS, b)->todo_list.front().ToDoID, todo_b);
}

TEST_F(load_test, a_failed_rules_select_loads_nothing_and_a_failed_todo_select_keeps_the_rules) {
  const int id = add_rule({.descript = "kept"});
  add_todo(id, 1, 1);

  db_fail_next(1);
  std::string out = printed([] { EXPECT_EQ(ev_load_rules(0), 0); });
  EXPECT_EQ(out, "");
  EXPECT_EQ(ev_rules_of(EV_WS_ACCESS), nullptr);
  EXPECT_TRUE(contains(log(), "RULES Selection failed"));

  t.sql("ALTER TABLE ToDo RENAME TO ToDo_away");
  out = printed([] { EXPECT_EQ(ev_load_rules(0), 0); });
  EXPECT_EQ(out, "");
  EXPECT_TRUE(contains(log(), "TODO Selection failed"));
  ASSERT_EQ(rule_ids(EV_WS_ACCESS), std::vector<int>{id});
  EXPECT_TRUE(find_rule(EV_WS_ACCESS, id)->todo_list.empty());
}

TEST_F(load_test, delete_names_one_rule_of_one_list) {
  const int a = add_rule({.descript = "alpha"});
  const int b = add_rule({.descript = "beta"});
  const int todo_1 = add_todo(a, 1, 1);
  const int todo_2 = add_todo(a, 2, 2);
  printed([] { ev_load_rules(0); });

  EXPECT_EQ(ev_delete_rule(a, EV_SITE_ACCESS), 0);  // no such list
  EXPECT_EQ(ev_delete_rule(a, -1), 0);
  EXPECT_EQ(ev_delete_rule(a, 11), 0);
  EXPECT_EQ(ev_delete_rule(12345, EV_WS_ACCESS), 0);
  EXPECT_EQ(rule_ids(EV_WS_ACCESS), (std::vector<int>{b, a}));

  EXPECT_EQ(ev_delete_rule(a, EV_WS_ACCESS), 1);
  EXPECT_EQ(rule_ids(EV_WS_ACCESS), std::vector<int>{b});
  // The rule, then its to-dos front to back; each log line has its stamp.
  const std::string lines = log();
  const size_t rule_line = lines.find(" Delete Rule: " + std::to_string(a) + ") alpha\n");
  const size_t todo_2_line = lines.find("    Delete TODO: " + std::to_string(todo_2) + ") \n");
  const size_t todo_1_line = lines.find("    Delete TODO: " + std::to_string(todo_1) + ") \n");
  ASSERT_NE(rule_line, std::string::npos) << lines;
  ASSERT_NE(todo_2_line, std::string::npos) << lines;
  ASSERT_NE(todo_1_line, std::string::npos) << lines;
  EXPECT_LT(rule_line, todo_2_line);
  EXPECT_LT(todo_2_line, todo_1_line);
  EXPECT_EQ(ev_delete_rule(a, EV_WS_ACCESS), 0);
}

// Each case starts from one rule loaded into list 2 with one to-do.
struct reload_case {
  const char *name;
  const char *edit;                 // SQL run after the load; $ is the rule's id
  int event_type;                   // given to ev_reload_rule
  std::vector<int> in_access_list;  // copies of the rule in list 2 afterwards
  std::vector<int> in_site_list;    // and in list 7
  bool deleted;                     // "Delete Rule" logged
};

std::string with_id(std::string sql, int id) {
  for (size_t at; (at = sql.find('$')) != std::string::npos;)
    sql.replace(at, 1, std::to_string(id));
  return sql;
}

TEST_F(load_test, reload_of_one_rule) {
  const reload_case cases[] = {
      {"looked up and loaded afresh",
       "UPDATE RULES SET Thresh = 9 WHERE RuleID = $",
       0,
       {1},
       {},
       true},
      {"moved to the list of its new type",
       "UPDATE RULES SET EventType = 7 WHERE RuleID = $",
       0,
       {},
       {1},
       true},
      {"removed from RULES is dropped", "DELETE FROM RULES WHERE RuleID = $", 0, {}, {}, true},
      {"named under another type is held twice", "", EV_SITE_ACCESS, {1, 1}, {}, false},
      {"of an unknown type is held twice", "", 11, {1, 1}, {}, false},
  };
  for (const reload_case &c : cases) {
    SCOPED_TRACE(c.name);
    rules_stop();
    t.sql("DELETE FROM RULES; DELETE FROM ToDo;");
    const int id = add_rule({.thresh = 3, .descript = c.name});
    add_todo(id, 2, 5);
    printed([] { ev_load_rules(0); });
    const size_t log_before = log().size();
    if (*c.edit) t.sql(with_id(c.edit, id));

    printed([&] { EXPECT_EQ(ev_reload_rule(id, c.event_type), 1); });

    auto copies = [&](int type) {
      std::vector<int> ones;
      for (int rid : rule_ids(type))
        if (rid == id) ones.push_back(1);
      return ones;
    };
    EXPECT_EQ(copies(EV_WS_ACCESS), c.in_access_list);
    EXPECT_EQ(copies(EV_SITE_ACCESS), c.in_site_list);
    const std::string new_lines = log().substr(log_before);
    EXPECT_EQ(new_lines.find("Delete Rule: " + std::to_string(id) + ")") != std::string::npos,
              c.deleted);
  }
}

TEST_F(load_test, reload_of_a_rule_not_in_memory_loads_it) {
  printed([] { ev_load_rules(0); });
  const int id = add_rule({.event_type = EV_USER_ACCESS, .descript = "new"});
  add_todo(id, 1, 3);
  printed([&] { EXPECT_EQ(ev_reload_rule(id, 0), 1); });
  EXPECT_EQ(rule_ids(EV_USER_ACCESS), std::vector<int>{id});
  EXPECT_FALSE(find_rule(EV_USER_ACCESS, id)->todo_list.empty());
  EXPECT_FALSE(contains(log(), "Delete Rule"));
}

TEST_F(load_test, a_rule_held_twice_gives_the_reloaded_todos_to_the_copy_of_the_lower_type) {
  const int id = add_rule({.event_type = EV_SITE_ACCESS, .descript = "moving"});
  const int old_todo = add_todo(id, 2, 1);
  printed([] { ev_load_rules(0); });
  t.sql("UPDATE RULES SET EventType = 2 WHERE RuleID = " + std::to_string(id));
  const int new_todo = add_todo(id, 2, 2);

  // Named under a list that does not hold it: nothing is dropped.
  printed([&] { ev_reload_rule(id, EV_WS_BLOCKED); });

  ASSERT_EQ(rule_ids(EV_WS_ACCESS), std::vector<int>{id});
  ASSERT_EQ(rule_ids(EV_SITE_ACCESS), std::vector<int>{id});
  std::vector<int> low, high;
  for (const ev_todo &td : find_rule(EV_WS_ACCESS, id)->todo_list) low.push_back(td.ToDoID);
  for (const ev_todo &td : find_rule(EV_SITE_ACCESS, id)->todo_list) high.push_back(td.ToDoID);
  EXPECT_EQ(low, (std::vector<int>{new_todo, old_todo}));
  EXPECT_EQ(high, std::vector<int>{old_todo});
}

TEST_F(load_test, reload_of_all_keeps_the_lists_and_refills_them_from_the_store) {
  const int counting = add_rule({.thresh = 100, .descript = "counting", .trans = 4});
  const int gone = add_rule({.event_type = EV_SITE_ACCESS, .descript = "gone"});
  printed([] { ev_load_rules(0); });
  ev_rule_list *access = ev_rules_of(EV_WS_ACCESS);
  ev_rule_list *site = ev_rules_of(EV_SITE_ACCESS);
  for (int i = 0; i < 3; ++i) ev_process_event(EV_WS_ACCESS, 1.0, OBJ_WORKSTATION, 1);
  ASSERT_EQ(find_rule(EV_WS_ACCESS, counting)->Trans, 7);

  t.sql("DELETE FROM RULES WHERE RuleID = " + std::to_string(gone));
  const int added = add_rule({.descript = "added"});
  printed([] { EXPECT_EQ(ev_reload_rules(), 1); });

  EXPECT_EQ(ev_rules_of(EV_WS_ACCESS), access);
  EXPECT_EQ(ev_rules_of(EV_SITE_ACCESS), site);
  ASSERT_NE(site, nullptr);
  EXPECT_TRUE(site->empty());
  EXPECT_EQ(rule_ids(EV_WS_ACCESS), (std::vector<int>{added, counting}));
  // Statistics restart from the stored values.
  EXPECT_EQ(find_rule(EV_WS_ACCESS, counting)->Trans, 4);
  EXPECT_TRUE(contains(log(), "Delete Rule: " + std::to_string(gone) + ") gone"));
}

TEST_F(load_test, stop_frees_every_list) {
  const int id = add_rule({.descript = "a"});
  add_rule({.event_type = EV_TIMER, .descript = "b"});
  add_todo(id, 1, 1);
  add_todo(id, 2, 2);
  printed([] { ev_load_rules(0); });
  rules_stop();
  for (int type = 0; type < EV_LIST_COUNT; ++type) EXPECT_EQ(ev_rules_of(type), nullptr);
  // Events after the stop find no rules.
  std::string out = printed([] { ev_process_event(EV_WS_ACCESS, 1.0, OBJ_WORKSTATION, 1); });
  EXPECT_EQ(out, "");
  EXPECT_EQ(t.query_int("SELECT count(*) FROM Event"), 0);
}

}  // namespace
