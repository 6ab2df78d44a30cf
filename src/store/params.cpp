// The settings of the Parameter table: loaded at start-up and on the
// console's reload, and one value written back (the driver's version).
#include <cstdio>
#include <cstring>
#include <limits>
#include <string_view>

#include "base/logs.h"
#include "store/store.h"

int OLDEST_ACCESSDATA = 14;
int OLDEST_HOURDATA = 1;
int DEFAULT_WGROUP = 1;
int DEFAULT_SGROUP = 5;
int WORKMODE = 1;
int FORCED_LOGOUT = 20;
int AUTOBLOCK_BY_HOST = 0;
char AUTOBLOCK[AUTOBLOCK_SIZE];
char BLOCKLIST[BLOCKLIST_SIZE];

namespace {

constexpr size_t KEY_SIZE = 52;    // the reader keeps 51 characters
constexpr size_t VALUE_SIZE = 56;  // and 55 of the value

// Reads the number at the start of text the way "%d" does: leading blanks,
// an optional sign, then digits; whatever follows is ignored ("30days" is
// 30). 0 when the text does not begin with a number that fits an int.
int parse_leading_int(std::string_view text, int *out) {
  size_t pos = 0;
  while (pos < text.size() && (text[pos] == ' ' || (text[pos] >= '\t' && text[pos] <= '\r'))) pos++;
  bool negative = false;
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) negative = text[pos++] == '-';
  long long value = 0;
  size_t digits = 0;
  while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
    value = value * 10 + (text[pos++] - '0');
    digits++;
    if (value > static_cast<long long>(std::numeric_limits<int>::max()) + 1) return 0;
  }
  if (digits == 0) return 0;
  if (negative) value = -value;
  if (value > std::numeric_limits<int>::max() || value < std::numeric_limits<int>::min()) return 0;
  *out = static_cast<int>(value);
  return 1;
}

struct int_setting {
  const char *key;
  int *value;
};

const int_setting INT_SETTINGS[] = {
    {"OLDEST_ACCESSDATA", &OLDEST_ACCESSDATA}, {"OLDEST_HOURDATA", &OLDEST_HOURDATA},
    {"DEFAULT_WGROUP", &DEFAULT_WGROUP},       {"DEFAULT_SGROUP", &DEFAULT_SGROUP},
    {"FORCED_LOGOUT", &FORCED_LOGOUT},         {"AUTOBLOCK_BY_HOST", &AUTOBLOCK_BY_HOST},
};

// Applies one row; 0 when the key names no setting. An AUTOBLOCK group
// name of two or more characters marks its words to be read. A value that
// is not a number keeps the setting as it was (its initial or last loaded
// value), with a line in the log.
int apply_parameter(const char *key, const char *value, int *read_blocklist) {
  for (const int_setting &s : INT_SETTINGS) {
    if (std::strcmp(key, s.key) != 0) continue;
    if (!parse_leading_int(std::string_view(value, std::strlen(value)), s.value))
      logit(err_log, "Parameter %s: value [%s] is not a number, kept %d @load_parameters_db", key,
            value, *s.value);
    return 1;
  }
  if (std::strcmp(key, "WORKMODE") == 0) {
    WORKMODE = std::strcmp(value, "OUT") == 0 ? 1 : 2;
    return 1;
  }
  // NORMAL trades the last commits before a power loss for fewer syncs;
  // anything else keeps every commit on disk when it returns. Applied by
  // load_parameters_db once the table is read.
  if (std::strcmp(key, "COMMIT_SYNC") == 0) return 1;
  if (std::strcmp(key, "AUTOBLOCK") == 0) {
    std::snprintf(AUTOBLOCK, sizeof AUTOBLOCK, "%s", value);
    if (std::strlen(AUTOBLOCK) >= 2) *read_blocklist = 1;
    return 1;
  }
  return 0;
}

}  // namespace

void reset_parameters() {
  OLDEST_ACCESSDATA = 14;
  OLDEST_HOURDATA = 1;
  DEFAULT_WGROUP = 1;
  DEFAULT_SGROUP = 5;
  WORKMODE = 1;
  FORCED_LOGOUT = 20;
  AUTOBLOCK_BY_HOST = 0;
  AUTOBLOCK[0] = '\0';
  BLOCKLIST[0] = '\0';
}

int load_parameters_db() {
  vprint("Enter Load_Parameters_db\n");
  // Emptied first: if the table cannot be read, no site is blocked by
  // keyword until a load succeeds.
  AUTOBLOCK[0] = '\0';
  BLOCKLIST[0] = '\0';
  if (!db_open_table("Select Parameter,Value from Parameter", "Select failed @load_parameters_db\n",
                     kw_db))
    return 0;
  // A COMMIT_SYNC row taken out counts from the next load on.
  bool durable = true;
  int read_blocklist = 0;
  try {
    for (; !db_eof(kw_db); db_nextrec(kw_db)) {
      char key[KEY_SIZE] = "";
      char value[VALUE_SIZE] = "";
      if (!db_getchar(kw_db, "Parameter", key, sizeof key)) continue;  // no key: no setting
      if (!db_getchar(kw_db, "Value", value, sizeof value)) value[0] = '\0';
      vprint("%s = %s\n", key, value);
      if (std::strcmp(key, "COMMIT_SYNC") == 0) durable = std::strcmp(value, "NORMAL") != 0;
      apply_parameter(key, value, &read_blocklist);
    }
  } catch (const db_read_error &) {
    logit(err_log, "Error : Get Field failed @load_parameters_db");
  }
  db_close_table(kw_db);
  if (db_get_write_policy(kw_db).durable != durable) {
    db_write_policy policy = db_get_write_policy(kw_db);
    policy.durable = durable;
    db_set_write_policy(kw_db, policy);
  }
  if (read_blocklist) {
    read_blocklist_db(AUTOBLOCK, BLOCKLIST, sizeof BLOCKLIST);
    vprint("BLOCKLIST :%s\n", BLOCKLIST);
  }
  vprint("Exit Load_Parameters_db\n");
  return 1;
}

// Only updates: a key without a row stays absent.
int write_parameter_db(const char *key, const char *value) {
  if (!key || !value) return 0;
  return db_exec_query("UPDATE Parameter SET Value = ? WHERE Parameter = ?",
                       "Update Failed @write_parameter_db\n", kw_db, {value, key});
}
