// Rule evaluation and firing: each event updates the statistics of the
// rules of its type, and a rule at its threshold is booked as an Event row,
// with an Action row and perhaps an e-mail request per to-do.
#include "rules/events.h"

#include <cstdint>
#include <cstdio>

#include "base/logs.h"
#include "platform/msgqueue.h"
#include "platform/timing.h"
#include "rules/email_request.h"
#include "rules/rule_lists.h"
#include "store/store.h"

namespace {

// Each action holds the main loop this long: it paces the Action rows and
// e-mail requests of one firing for the mail program.
constexpr int ACTION_WAIT_MS = 200;

enum : int { FREQ_VALUE = -1, FREQ_COUNT = 0, FREQ_EXACT = 2 };
constexpr int FUNCTION_EMAIL = 1;

bool matches(const ev_rule &rule, int object_type, int object_id) {
  return rule.ObjID == 0 || (object_type == rule.ObjType && object_id == rule.ObjID);
}

// The rule's value for this event; counting and mean rules take in only
// the events of their object.
double rule_value(ev_rule &rule, double value, bool match) {
  switch (rule.Freq) {
    case FREQ_VALUE:
    case FREQ_EXACT:
      return value;
    case FREQ_COUNT:
      if (!match) return 0;
      rule.Trans += 1;
      return rule.Trans;
    default:
      if (!match) return 0;
      rule.Trans += 1;
      rule.Sum += value;
      rule.SOS += value * value;
      // A stored count of -1 would make this a division by zero.
      return rule.Trans != 0 ? rule.Sum / rule.Trans : 0;
  }
}

}  // namespace

void ev_process_event(int event_type, double value, int object_type, int object_id) {
  ev_rule_list *list = ev_rules_of(event_type);
  if (!list) return;
  for (ev_rule &rule : *list) {
    const bool match = matches(rule, object_type, object_id);
    const double v = rule_value(rule, value, match);
    const double thresh = rule.Thresh;
    if (v < thresh || (rule.Freq == FREQ_EXACT && value != thresh)) continue;
    if (rule.ObjID != 0) {
      if (!match) continue;
      std::printf("Single Fire %d : %s\n", rule.RuleId, rule.Descript);
    } else {
      std::printf("Fire %d : %s\n", rule.RuleId, rule.Descript);
    }
    ev_print_todos(rule);
    ev_fire_rule(rule, v, object_type, object_id);
    rule.Trans = 0;
    rule.Sum = 0;
    rule.SOS = 0;
  }
}

void ev_print_todos(const ev_rule &rule) {
  for (const ev_todo &todo : rule.todo_list)
    std::printf("   DO : %d) %s\n", todo.ToDoID, todo.text);
}

int ev_fire_rule(ev_rule &rule, double value, int object_type, int object_id) {
  rule.Fired += 1;
  int32_t date = 0, time = 0;
  db_datetime_int(&date, &time);
  // The key is the one the store gave this very insert: a read-back by
  // user, type and second would take another rule's firing of the same
  // event, or on a shared store another monitor's, and scan the table.
  int64_t event_key = 0;
  db_insert_key("INSERT INTO Event (UserId, EventType, Description, DateInt, TimeInt, ObjType, "
                "ObjID, RuleID, TValue) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?);",
                "Insert Failed @ev_fire_rule.", kw_db, "EventId",
                {rule.UserId, rule.EventType, rule.Descript, date, time, object_type, object_id,
                 rule.RuleId, value},
                &event_key);
  db_exec_query("UPDATE Rules SET DateInt = ?, TimeInt = ?, Fired = ? WHERE RuleID = ?;",
                "Update Rule Failed @ev_fire_rule.", kw_db, {date, time, rule.Fired, rule.RuleId});
  // A key past 32 bits cannot travel in the e-mail request.
  const int32_t event_id =
      event_key > 0 && event_key <= INT32_MAX ? static_cast<int32_t>(event_key) : 0;
  if (event_id == 0) {
    std::printf("Failed to pickup eventid\n");
    return 0;
  }
  for (const ev_todo &todo : rule.todo_list) {
    const int action_id = ev_write_action(event_id, todo.FunctionID, todo.ObjID);
    if (todo.FunctionID != FUNCTION_EMAIL) continue;
    logit(err_log, "sent Mail for %d %d\n", event_id, action_id);
    uint8_t request[EMAIL_REQUEST_SIZE];
    encode_email_request({object_id, todo.ObjID, event_id, action_id}, request);
    // A full queue loses the request; the platform layer logs that.
    msg_write(EMAIL_QUEUE, reinterpret_cast<const char *>(request), sizeof request);
  }
  return 1;
}

int ev_write_action(int event_id, int action_type, int object_id) {
  const char *description = action_type == FUNCTION_EMAIL ? "Email Pending.\n" : " ";
  int64_t action_key = 0;
  db_insert_key("INSERT INTO Action (EventId, ActionType, ObjID, Description) VALUES (?, ?, ?, ?);",
                "Insert Failed @ev_write_action.", kw_db, "ActionId",
                {event_id, action_type, object_id, description}, &action_key);
  plain_sleep(ACTION_WAIT_MS);
  // The insert's own key: two to-dos alike (same function and object) make
  // two rows with the same columns, and a failed insert has no key at all.
  const int action_id =
      action_key > 0 && action_key <= INT32_MAX ? static_cast<int>(action_key) : 0;
  return action_id;
}
