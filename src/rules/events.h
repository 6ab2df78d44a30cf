// Usage events that drive the rules.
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

void ev_process_event(int event_type, double value, int object_type, int object_id);
int ev_load_rules(int rule_id);
int ev_reload_rules();
// Drops one rule and loads it again; event_type 0: look in every list.
int ev_reload_rule(int rule_id, int event_type);
