// To-dos (ToDo): what a rule does when it fires (function 1 sends an
// e-mail request). The monitor reads a rule's to-dos with the rule, so a
// change reloads the rule it belongs to.
#include <cstdio>

#include "admin.h"
#include "args.h"
#include "monitor_link.h"
#include "store_open.h"

namespace {

int reload_rule(const admin_call &call, long long rule_id) {
  const std::string id = std::to_string(rule_id);
  return reload_after_edit(call, "reload-rule", {id, "0"}, "rule " + id + " and its to-dos");
}

}  // namespace

int cmd_todo_add(admin_call &call) {
  int32_t rule = 0, function = 0, obj = 0;
  if (std::string e = check_int_range("RULE", call.args[0], 1, INT32_MAX, &rule); !e.empty())
    return usage_error(call, e);
  if (std::string e = check_int32("FUNCTION", call.args[1], &function); !e.empty())
    return usage_error(call, e);
  if (call.args.size() > 2)
    if (std::string e = check_int32("OBJ", call.args[2], &obj); !e.empty())
      return usage_error(call, e);
  admin_store store;
  if (int rc = open_store(call, true, &store)) return rc;
  write_transaction tx(store);
  long long rules = 0, id = 0;
  if (!tx.begin() || !sql_int(store, "SELECT COUNT(*) FROM RULES WHERE RuleID = ?", {rule}, 0, &rules))
    return failure(call, store_failure(store, "write"));
  if (!rules) return failure(call, "there is no rule " + std::to_string(rule) + "; nothing changed");
  if (!sql_int(store,
               "INSERT INTO ToDo (RuleID, FunctionID, ObjID) VALUES (?, ?, ?) RETURNING ToDoID",
               {rule, function, obj}, 0, &id) ||
      !tx.commit())
    return failure(call, store_failure(store, "write"));
  std::printf("to-do %lld added to rule %d (function %d%s, object %d)\n", id, rule, function,
              function == 1 ? ": e-mail request" : "", obj);
  return reload_rule(call, rule);
}

int cmd_todo_remove(admin_call &call) {
  int32_t id = 0;
  if (std::string e = check_int_range("ID", call.args[0], 1, INT32_MAX, &id); !e.empty())
    return usage_error(call, e);
  admin_store store;
  if (int rc = open_store(call, true, &store)) return rc;
  write_transaction tx(store);
  long long rule = -1;
  int removed = 0;
  if (!tx.begin() ||
      !sql_int(store, "SELECT RuleID FROM ToDo WHERE ToDoID = ?", {id}, -1, &rule) ||
      !sql_run(store, "DELETE FROM ToDo WHERE ToDoID = ?", {id}, &removed))
    return failure(call, store_failure(store, "write"));
  if (removed == 0) return failure(call, "there is no to-do " + std::to_string(id) + "; nothing changed");
  if (!tx.commit()) return failure(call, store_failure(store, "write"));
  std::printf("to-do %d removed from rule %lld\n", id, rule);
  return reload_rule(call, rule);
}

int cmd_todo_list(admin_call &call) {
  admin_store store;
  if (int rc = open_store(call, false, &store)) return rc;
  out_table t;
  t.columns = {"id", "rule", "function", "obj_id"};
  if (!sql_rows(store, "SELECT ToDoID, RuleID, FunctionID, ObjID FROM ToDo ORDER BY RuleID, ToDoID",
                {}, [&](const store_row &row) {
                  t.rows.push_back({int_cell(row.integer(0)), int_cell(row.integer(1)),
                                    int_cell(row.integer(2)), int_cell(row.integer(3))});
                }))
    return failure(call, store_failure(store, "read"));
  print_table(t, call.format);
  return EXIT_DONE;
}
