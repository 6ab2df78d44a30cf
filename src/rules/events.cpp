// Rule engine entry points. Usage events are accepted and dropped until the
// rule engine is built; loading reports success with no rules.
#include "rules/events.h"

void ev_process_event(int, double, int, int) {}
int ev_load_rules(int) { return 1; }
int ev_reload_rules() { return 1; }
int ev_reload_rule(int, int) { return 1; }
