// The rules in memory: one list per event type, each rule with its own
// to-do list. The lists own their records; only the loader makes them and
// only ev_delete_rule and rules_stop free them.
#pragma once
#include <cstddef>
#include <cstdint>
#include <forward_list>

constexpr int EV_LIST_COUNT = 11;        // indexed by event type 0..10; 0 never holds a rule
constexpr size_t EV_DESCRIPT_SIZE = 92;  // 91 characters and the terminator

struct ev_todo {
  int32_t ToDoID = 0;
  int32_t RuleId = 0;
  int32_t EventType = 0;
  int32_t FunctionID = 0;  // 1: send an e-mail request
  int32_t ObjID = 0;
  // No column fills it; the to-do lines print it all the same.
  char text[1] = "";
};

struct ev_rule {
  int32_t RuleId = 0;
  int32_t UserId = 0;
  int32_t EventType = 0;
  int32_t ObjType = 0;
  int32_t ObjID = 0;  // 0: every object
  int32_t Freq = 0;
  int32_t Thresh = 0;
  double Trans = 0;
  double Sum = 0;
  double SOS = 0;
  char Descript[EV_DESCRIPT_SIZE] = "";
  int32_t Fired = 0;
  // New to-dos go to the front, so they are held in the reverse of the
  // order the select returned them.
  std::forward_list<ev_todo> todo_list;
};

using ev_rule_list = std::forward_list<ev_rule>;

// The list of one event type; null until a rule of that type was loaded
// (and again after rules_stop) or for a type outside 0..10. Walked front
// to back; the front holds the rule loaded last.
ev_rule_list *ev_rules_of(int event_type);

// "   DO : %d) %s\n" for each to-do, in every mode.
void ev_print_todos(const ev_rule &rule);
// Books one firing: Event row, Fired in RULES, an Action row per to-do and
// an e-mail request per to-do of function 1. 1 done; 0 when the Event
// row's key was not found.
int ev_fire_rule(ev_rule &rule, double value, int object_type, int object_id);
// Inserts one Action row; its ActionId, 0 when it was not found.
int ev_write_action(int event_id, int action_type, int object_id);
