// Rules (RULES). The running monitor holds them in memory; every change is
// followed by the console's rule reload for the rule it touched, which
// drops the rule and reads it (and its to-dos) again.
#include <cstdio>
#include <cstring>

#include "admin.h"
#include "args.h"
#include "monitor_link.h"
#include "store_open.h"

namespace {

constexpr size_t DESCRIPT_MAX = 91;  // the monitor keeps this much of a description
constexpr int32_t TIME_MAX = 235959;

struct named_code {
  const char *name;
  int code;
};

const named_code EVENT_TYPES[] = {
    {"ws-surftime", 1},  {"ws-access", 2},     {"ws-blocked", 3},     {"user-surftime", 4},
    {"user-access", 5},  {"user-blocked", 6},  {"site-access", 7},    {"site-blocked", 8},
    {"site-autoblock", 9}, {"timer", 10},
};
const named_code OBJECT_TYPES[] = {
    {"none", 0}, {"workstation", 3}, {"site", 4}, {"user", 5}};

std::string names_of(const named_code *list, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += std::string(i ? ", " : "") + list[i].name;
  return out;
}

template <size_t N>
std::string check_code(std::string_view what, std::string_view text, const named_code (&list)[N],
                       int *out) {
  for (const named_code &c : list)
    if (text == c.name || text == std::to_string(c.code)) {
      *out = c.code;
      return {};
    }
  std::string numbers;
  for (const named_code &c : list) numbers += std::string(numbers.empty() ? "" : ", ") + std::to_string(c.code);
  return std::string(what) + " '" + std::string(text) + "' is none of " + names_of(list, N) +
         " (or " + numbers + ")";
}

template <size_t N>
std::string code_name(const named_code (&list)[N], long long code) {
  for (const named_code &c : list)
    if (c.code == code) return c.name;
  return std::to_string(code);
}

// Every column of a rule, as its option names it; options are matched
// without dashes or letter case, so --event-type and --EventType both
// name EventType.
struct rule_values {
  int event_type = 0;
  int32_t user_id = 0, obj_id = 0, freq = 0, thresh = 0, fired = 0;
  int obj_type = 0;
  double trans = 0, sum = 0, sos = 0;
  std::string descript;
  int32_t date = 0, time = 0;
};

std::string read_rule_options(const admin_call &call, rule_values *r) {
  const auto *event = option(call, "event-type");
  if (!event) return "--event-type is missing (" + names_of(EVENT_TYPES, std::size(EVENT_TYPES)) + ")";
  if (std::string e = check_code("--event-type", *event, EVENT_TYPES, &r->event_type); !e.empty())
    return e;
  struct int_option {
    const char *name;
    int32_t *value;
  } ints[] = {{"user-id", &r->user_id}, {"obj-id", &r->obj_id}, {"freq", &r->freq},
              {"thresh", &r->thresh},   {"fired", &r->fired}};
  for (const int_option &o : ints)
    if (const auto *v = option(call, o.name))
      if (std::string e = check_int32(std::string("--") + o.name, *v, o.value); !e.empty())
        return e;
  if (const auto *v = option(call, "obj-type"))
    if (std::string e = check_code("--obj-type", *v, OBJECT_TYPES, &r->obj_type); !e.empty())
      return e;
  struct real_option {
    const char *name;
    double *value;
  } reals[] = {{"trans", &r->trans}, {"sum", &r->sum}, {"sos", &r->sos}};
  for (const real_option &o : reals)
    if (const auto *v = option(call, o.name))
      if (std::string e = check_real(std::string("--") + o.name, *v, o.value); !e.empty())
        return e;
  if (const auto *v = option(call, "descript")) {
    if (std::string e = check_text("--descript", *v, DESCRIPT_MAX, true); !e.empty()) return e;
    r->descript = std::string(*v);
  }
  if (const auto *v = option(call, "date-int"))
    if (*v != "0")
      if (std::string e = check_date("--date-int", *v, &r->date); !e.empty()) return e;
  if (const auto *v = option(call, "time-int"))
    if (std::string e = check_int_range("--time-int", *v, 0, TIME_MAX, &r->time); !e.empty())
      return e;
  return {};
}

int reload_rule(const admin_call &call, long long rule_id) {
  const std::string id = std::to_string(rule_id);
  return reload_after_edit(call, "reload-rule", {id, "0"}, "rule " + id);
}

}  // namespace

int cmd_rule_add(admin_call &call) {
  rule_values r;
  if (std::string e = read_rule_options(call, &r); !e.empty()) return usage_error(call, e);
  admin_store store;
  if (int rc = open_store(call, true, &store)) return rc;
  write_transaction tx(store);
  long long id = 0;
  if (!tx.begin() ||
      !sql_int(store,
               "INSERT INTO RULES (EventType, UserId, ObjType, ObjID, Freq, Thresh, Fired, Trans, "
               "Sum, SOS, Descript, DateInt, TimeInt) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
               "?) RETURNING RuleID",
               {r.event_type, r.user_id, r.obj_type, r.obj_id, r.freq, r.thresh, r.fired, r.trans,
                r.sum, r.sos, r.descript, r.date, r.time},
               0, &id) ||
      !tx.commit())
    return failure(call, store_failure(store, "write"));
  std::printf("rule %lld added (%s)\n", id, code_name(EVENT_TYPES, r.event_type).c_str());
  return reload_rule(call, id);
}

int cmd_rule_remove(admin_call &call) {
  int32_t id = 0;
  if (std::string e = check_int_range("ID", call.args[0], 1, INT32_MAX, &id); !e.empty())
    return usage_error(call, e);
  admin_store store;
  if (int rc = open_store(call, true, &store)) return rc;
  write_transaction tx(store);
  int removed = 0, todos = 0;
  // Its to-dos go with it: without the rule nothing would ever read them.
  if (!tx.begin() || !sql_run(store, "DELETE FROM RULES WHERE RuleID = ?", {id}, &removed) ||
      !sql_run(store, "DELETE FROM ToDo WHERE RuleID = ?", {id}, &todos))
    return failure(call, store_failure(store, "write"));
  if (removed == 0) return failure(call, "there is no rule " + std::to_string(id) + "; nothing changed");
  if (!tx.commit()) return failure(call, store_failure(store, "write"));
  std::printf("rule %d removed, with %d to-do%s\n", id, todos, todos == 1 ? "" : "s");
  return reload_rule(call, id);
}

int cmd_rule_list(admin_call &call) {
  admin_store store;
  if (int rc = open_store(call, false, &store)) return rc;
  out_table t;
  t.columns = {"id",     "event_type", "user_id", "obj_type", "obj_id", "freq",      "thresh",
               "fired",  "trans",      "sum",     "sos",      "descript", "last_fired"};
  if (!sql_rows(store,
                "SELECT RuleID, EventType, UserId, ObjType, ObjID, Freq, Thresh, Fired, Trans, "
                "Sum, SOS, Descript, DateInt, TimeInt FROM RULES ORDER BY RuleID",
                {}, [&](const store_row &row) {
                  const long long date = row.integer(12);
                  t.rows.push_back({int_cell(row.integer(0)),
                                    text_cell(code_name(EVENT_TYPES, row.integer(1))),
                                    int_cell(row.integer(2)),
                                    text_cell(code_name(OBJECT_TYPES, row.integer(3))),
                                    int_cell(row.integer(4)), int_cell(row.integer(5)),
                                    int_cell(row.integer(6)), int_cell(row.integer(7)),
                                    real_cell(row.real(8)), real_cell(row.real(9)),
                                    real_cell(row.real(10)), text_cell(row.text(11)),
                                    stamp_cell(date ? date * 1000000 + row.integer(13) : 0)});
                }))
    return failure(call, store_failure(store, "read"));
  print_table(t, call.format);
  return EXIT_DONE;
}
