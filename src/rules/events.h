// Usage events that drive the rules, and the rule engine's entry points.
#pragma once

enum : int {
  EV_WS_SURFTIME = 1,
  EV_WS_ACCESS = 2,
  EV_WS_BLOCKED = 3,
  EV_USER_SURFTIME = 4,
  EV_USER_ACCESS = 5,
  EV_USER_BLOCKED = 6,
  EV_SITE_ACCESS = 7,
  EV_SITE_BLOCKED = 8,
  EV_SITE_AUTOBLOCK = 9,
  EV_TIMER = 10,
};
enum : int { OBJ_NONE = 0, OBJ_WORKSTATION = 3, OBJ_SITE = 4, OBJ_USER = 5 };

// Offers one event to every rule of its type; the rules that reach their
// threshold fire (Event, Action rows and e-mail requests).
void ev_process_event(int event_type, double value, int object_type, int object_id);

// Loads the RULES rows and their ToDo rows (rule_id 0: all of them) into
// the lists; 1 when every row was read, 0 when a select failed (a failed
// rules select loads nothing) or a row could not be read.
int ev_load_rules(int rule_id);
// Drops the first rule with that id from the list of event_type; 1 when
// one was dropped.
int ev_delete_rule(int rule_id, int event_type);
// Empties every list (the lists themselves stay) and loads all rules.
int ev_reload_rules();
// Drops one rule and loads it again; event_type 0: look in every list.
int ev_reload_rule(int rule_id, int event_type);

// Frees every rule, to-do and list: the shut-down of the rule engine.
void rules_stop();
