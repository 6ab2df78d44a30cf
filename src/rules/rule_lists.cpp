// Loading, dropping and reloading the rules and their to-dos.
#include "rules/rule_lists.h"

#include <array>
#include <cstdio>
#include <memory>

#include "base/logs.h"
#include "platform/timing.h"
#include "rules/events.h"
#include "store/store.h"

namespace {

// A list, once made for a type, stays (emptied or not) until rules_stop.
std::array<std::unique_ptr<ev_rule_list>, EV_LIST_COUNT> rule_lists;

constexpr int RELOAD_WAIT_MS = 200;

bool is_rule_type(int event_type) { return event_type >= 1 && event_type < EV_LIST_COUNT; }

// The fields of one RULES row. Read into a record of its own before it is
// listed, so a failed read leaves no half-filled rule behind.
ev_rule read_rule_row(int32_t event_type) {
  ev_rule rule;
  rule.EventType = event_type;
  db_getint(kw_db, "RuleID", &rule.RuleId);
  db_getint(kw_db, "UserId", &rule.UserId);
  db_getint(kw_db, "ObjType", &rule.ObjType);
  db_getint(kw_db, "ObjID", &rule.ObjID);
  db_getint(kw_db, "Freq", &rule.Freq);
  db_getint(kw_db, "Thresh", &rule.Thresh);
  db_getint(kw_db, "Fired", &rule.Fired);
  db_getdouble(kw_db, "Trans", &rule.Trans);
  db_getdouble(kw_db, "Sum", &rule.Sum);
  db_getdouble(kw_db, "SOS", &rule.SOS);
  // A longer description is cut to the buffer, never inside a character.
  db_getchar(kw_db, "Descript", rule.Descript, sizeof rule.Descript);
  return rule;
}

enum class rows_read { all, select_failed, read_failed };

rows_read load_rule_rows(int rule_id) {
  const int opened = rule_id == 0
                         ? db_open_table("SELECT * FROM RULES;", "RULES Selection failed", kw_db)
                         : db_open_table("SELECT * FROM RULES WHERE RuleID = ?;",
                                         "RULES Selection failed", kw_db, {rule_id});
  if (!opened) return rows_read::select_failed;
  rows_read result = rows_read::all;
  try {
    for (; !db_eof(kw_db); db_nextrec(kw_db)) {
      int32_t event_type = 0;
      db_getint(kw_db, "EventType", &event_type);
      if (!is_rule_type(event_type)) continue;
      ev_rule rule = read_rule_row(event_type);
      auto &list = rule_lists[event_type];
      if (!list) list = std::make_unique<ev_rule_list>();
      list->push_front(std::move(rule));
      const ev_rule &loaded = list->front();
      logit(err_log, "Loading Rule %d): %s", loaded.RuleId, loaded.Descript);
    }
  } catch (const db_read_error &) {
    logit(err_log, "Error : Get Field failed @ev_load_rules");
    result = rows_read::read_failed;
  }
  db_close_table(kw_db);
  return result;
}

// Gives the to-do of the current ToDo row to the first loaded rule with its
// RuleID, searching the lists in ascending event type.
void attach_todo_row() {
  int32_t rule_id = 0;
  db_getint(kw_db, "RuleID", &rule_id);
  bool found = false;
  for (int type = 1; type < EV_LIST_COUNT && !found; ++type) {
    if (!rule_lists[type]) continue;
    std::printf("New eventtype %d\n", type);
    for (ev_rule &rule : *rule_lists[type]) {
      if (rule.RuleId != rule_id) {
        std::printf(".");
        continue;
      }
      ev_todo todo;
      todo.RuleId = rule.RuleId;
      todo.EventType = rule.EventType;
      db_getint(kw_db, "ToDoID", &todo.ToDoID);
      db_getint(kw_db, "ObjID", &todo.ObjID);
      db_getint(kw_db, "FunctionID", &todo.FunctionID);
      rule.todo_list.push_front(todo);
      logit(err_log, "Add to rule %s  %d:%d", rule.Descript, todo.ToDoID, todo.ObjID);
      found = true;
      break;
    }
    std::printf(")\n");
  }
  std::printf("Next todo\n");
}

rows_read load_todo_rows(int rule_id) {
  const int opened = rule_id == 0
                         ? db_open_table("SELECT * FROM ToDo;", "TODO Selection failed", kw_db)
                         : db_open_table("SELECT * FROM ToDo WHERE RuleID = ?;",
                                         "TODO Selection failed", kw_db, {rule_id});
  if (!opened) return rows_read::select_failed;
  rows_read result = rows_read::all;
  try {
    for (; !db_eof(kw_db); db_nextrec(kw_db)) attach_todo_row();
  } catch (const db_read_error &) {
    logit(err_log, "Error : Get Field failed @ev_load_rules");
    result = rows_read::read_failed;
  }
  std::printf("Close table\n");
  db_close_table(kw_db);
  return result;
}

}  // namespace

ev_rule_list *ev_rules_of(int event_type) {
  if (event_type < 0 || event_type >= EV_LIST_COUNT) return nullptr;
  return rule_lists[event_type].get();
}

int ev_load_rules(int rule_id) {
  const rows_read rules = load_rule_rows(rule_id);
  if (rules == rows_read::select_failed) return 0;  // no to-dos either
  // A rule row that could not be read still lets the rules read before it
  // get their to-dos.
  const rows_read todos = load_todo_rows(rule_id);
  return rules == rows_read::all && todos == rows_read::all ? 1 : 0;
}

int ev_delete_rule(int rule_id, int event_type) {
  ev_rule_list *list = ev_rules_of(event_type);
  if (!list) return 0;
  auto before = list->before_begin();
  for (auto it = list->begin(); it != list->end(); before = it, ++it) {
    if (it->RuleId != rule_id) continue;
    logit(err_log, "Delete Rule: %d) %s", it->RuleId, it->Descript);
    while (!it->todo_list.empty()) {
      const ev_todo &todo = it->todo_list.front();
      logit(err_log, "   Delete TODO: %d) %s", todo.ToDoID, todo.text);
      it->todo_list.pop_front();
    }
    list->erase_after(before);
    return 1;
  }
  return 0;
}

int ev_reload_rules() {
  for (int type = 0; type < EV_LIST_COUNT; ++type)
    while (ev_rule_list *list = ev_rules_of(type)) {
      if (list->empty()) break;
      ev_delete_rule(list->front().RuleId, type);
    }
  ev_load_rules(0);
  return 1;
}

int ev_reload_rule(int rule_id, int event_type) {
  if (event_type == 0) {
    // The highest event type that holds the rule wins.
    for (int type = 0; type < EV_LIST_COUNT; ++type) {
      const ev_rule_list *list = ev_rules_of(type);
      if (!list) continue;
      for (const ev_rule &rule : *list)
        if (rule.RuleId == rule_id) {
          event_type = type;
          break;
        }
    }
  }
  ev_delete_rule(rule_id, event_type);
  plain_sleep(RELOAD_WAIT_MS);
  ev_load_rules(rule_id);
  return 1;
}

void rules_stop() {
  for (auto &list : rule_lists) list.reset();
}
