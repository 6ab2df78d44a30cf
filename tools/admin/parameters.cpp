// Settings (the Parameter table). The monitor reads seven of them at start
// and on the console's settings reload; the numbers among them are
// checked here, where a bad value can still be refused, rather than left
// to the monitor, which keeps its old value and logs the row.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "admin.h"
#include "args.h"
#include "monitor_link.h"
#include "store_open.h"

namespace {

constexpr size_t KEY_MAX = 51;    // the monitor's reader keeps 51 characters of a key
constexpr size_t VALUE_MAX = 55;  // and 55 of a value

struct known_setting {
  const char *key;
  bool number;
  int32_t low, high;   // for a number
  const char *initial;  // what the monitor uses without a row
  const char *meaning;
};

const known_setting SETTINGS[] = {
    {"OLDEST_ACCESSDATA", true, 0, 3650, "14", "days of access history kept"},
    {"OLDEST_HOURDATA", true, 0, INT32_MAX, "1", "kept for compatibility"},
    {"DEFAULT_WGROUP", true, 1, 4, "1", "control group of a new workstation no mask places"},
    {"DEFAULT_SGROUP", true, 5, 7, "5", "control group of a new site (6: blocked from the start)"},
    {"FORCED_LOGOUT", true, 0, INT32_MAX, "20", "idle minutes before a console user is logged out"},
    {"WORKMODE", false, 0, 0, "OUT", "OUT: only local workstations; anything else: all"},
    {"AUTOBLOCK", false, 0, 0, "", "keyword group whose words block sites automatically"},
};

// Written by the monitor itself (the driver's version); never read.
const char *const WRITTEN_BY_MONITOR[] = {"VERSION", "VERSIONINT"};

const known_setting *known(std::string_view key) {
  for (const known_setting &s : SETTINGS)
    if (key == s.key) return &s;
  return nullptr;
}

}  // namespace

int cmd_set(admin_call &call) {
  const std::string_view key = call.args[0], value = call.args[1];
  if (std::string e = check_text("NAME", key, KEY_MAX); !e.empty()) return usage_error(call, e);
  if (std::string e = check_text("VALUE", value, VALUE_MAX, true); !e.empty())
    return usage_error(call, e);
  const known_setting *setting = known(key);
  if (setting && setting->number) {
    int32_t n = 0;
    if (std::string e = check_int_range(std::string(key), value, setting->low, setting->high, &n);
        !e.empty())
      return usage_error(call, e);
  }

  admin_store store;
  if (int rc = open_store(call, true, &store)) return rc;
  write_transaction tx(store);
  int updated = 0;
  if (!tx.begin() ||
      !sql_run(store, "UPDATE Parameter SET Value = ? WHERE Parameter = ?", {value, key}, &updated) ||
      (updated == 0 &&
       !sql_run(store, "INSERT INTO Parameter (Parameter, Value) VALUES (?, ?)", {key, value})) ||
      !tx.commit())
    return failure(call, store_failure(store, "write"));
  say(std::string(key) + " = " + std::string(value));

  if (!setting) {
    bool monitor_writes = false;
    for (const char *k : WRITTEN_BY_MONITOR) monitor_writes = monitor_writes || key == k;
    note(call, monitor_writes ? "the monitor writes " + std::string(key) + " itself, at every start"
                              : "the monitor reads no setting named " + std::string(key) +
                                    " (names are matched exactly, letter case included)");
    return EXIT_DONE;
  }
  if (key == "WORKMODE" && value != "OUT")
    note(call, "WORKMODE is not OUT: the monitor tracks workstations outside the local network too");
  if (key == "AUTOBLOCK" && value.size() < 2)
    note(call, "an AUTOBLOCK of fewer than two characters blocks nothing automatically");
  return reload_after_edit(call, "reload-params", {}, "its settings");
}

int cmd_get(admin_call &call) {
  const bool one = !call.args.empty();
  if (one)
    if (std::string e = check_text("NAME", call.args[0], KEY_MAX); !e.empty())
      return usage_error(call, e);
  admin_store store;
  if (int rc = open_store(call, false, &store)) return rc;

  // Rows in the order the monitor reads them (its query has no order:
  // the store's own), as with two rows of one key the later one wins.
  std::vector<std::pair<std::string, std::string>> rows;
  auto take = [&](const store_row &row) { rows.emplace_back(row.text(0), row.text(1)); };
  const bool ok =
      one ? sql_rows(store, "SELECT Parameter, Value FROM Parameter WHERE Parameter = ?",
                     {call.args[0]}, take)
          : sql_rows(store, "SELECT Parameter, Value FROM Parameter", {}, take);
  if (!ok) return failure(call, store_failure(store, "read"));

  if (one && !call.format_given) {
    if (rows.empty()) {
      const known_setting *s = known(call.args[0]);
      return failure(call, std::string(call.args[0]) + " is not set in the store" +
                               (s ? std::string(" (the monitor uses '") + s->initial + "')" : ""));
    }
    const std::string &value = rows.back().second;
    std::fwrite(value.data(), 1, value.size(), stdout);
    std::fputc('\n', stdout);
    return EXIT_DONE;
  }
  // Listed by name (byte by byte, the same on both stores); two rows of
  // one name stay in the order the monitor reads them.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const auto &a, const auto &b) { return a.first < b.first; });
  out_table t;
  t.columns = {"parameter", "value", "source", "meaning"};
  auto meaning = [](std::string_view key) {
    const known_setting *s = known(key);
    return text_cell(s ? s->meaning : "");
  };
  for (const auto &[key, value] : rows)
    t.rows.push_back({text_cell(key), text_cell(value), text_cell("store"), meaning(key)});
  // The settings without a row, with what the monitor uses instead.
  for (const known_setting &s : SETTINGS) {
    if (one && call.args[0] != s.key) continue;
    bool present = false;
    for (const auto &row : rows) present = present || row.first == s.key;
    if (!present)
      t.rows.push_back(
          {text_cell(s.key), text_cell(s.initial), text_cell("initial"), text_cell(s.meaning)});
  }
  print_table(t, call.format);
  return EXIT_DONE;
}
