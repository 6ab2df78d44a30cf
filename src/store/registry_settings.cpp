// Settings read from either of the two registry keys (registry_settings.h).
#include "store/registry_settings.h"

#include <strings.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/logs.h"
#include "platform/registry.h"

const char *const DRIVER_PARAMETERS_KEY = "SYSTEM\\CurrentControlSet\\Services\\KAPTR\\Parameters";
const char *const MONITOR_PARAMETERS_KEY =
    "SYSTEM\\CurrentControlSet\\Services\\Vantrel Monitor\\Parameters";

namespace {

// Lines waiting for err.log to open.
std::vector<std::string> &waiting_lines() {
  static std::vector<std::string> lines;
  return lines;
}

// 1 read, 0 missing (or the key missing, or the value too long).
int read_from(const char *key_path, const char *name, char *buf, size_t size) {
  reg_key *key = nullptr;
  if (reg_open_key(key_path, &key) != 1) {
    if (key) reg_close_key(key);
    return 0;
  }
  const int ok = reg_query_value(key, name, buf, size);
  reg_close_key(key);
  return ok == 1 ? 1 : 0;
}

void log_or_keep(const std::string &line) {
  if (LOGHANDLE log = err_log.load())
    logit(log, "%s", line.c_str());
  else
    waiting_lines().push_back(line);
}

}  // namespace

const char *setting_own_key(const char *name) {
  return name && strcasecmp(name, "ConsoleAccounts") == 0 ? MONITOR_PARAMETERS_KEY
                                                          : DRIVER_PARAMETERS_KEY;
}

int read_setting(const char *name, char *buf, size_t size) {
  if (!name || !buf || size == 0) return 0;
  const char *own = setting_own_key(name);
  const char *other = own == DRIVER_PARAMETERS_KEY ? MONITOR_PARAMETERS_KEY : DRIVER_PARAMETERS_KEY;
  const int in_own = read_from(own, name, buf, size);
  std::unique_ptr<char[]> second(new char[size]);
  const int in_other = read_from(other, name, second.get(), size);
  if (in_own && in_other && std::strcmp(buf, second.get()) != 0)
    log_or_keep(std::string("Setting \"") + name + "\" differs in HKEY_LOCAL_MACHINE\\" + own +
                " and HKEY_LOCAL_MACHINE\\" + other + ": the value in " + own + " is used.");
  if (in_own) return 1;
  if (!in_other) {
    buf[0] = '\0';
    return 0;
  }
  std::memcpy(buf, second.get(), size);
  return 1;
}

void log_setting_conflicts() {
  LOGHANDLE log = err_log.load();
  if (!log) return;
  for (const std::string &line : waiting_lines()) logit(log, "%s", line.c_str());
  waiting_lines().clear();
}
