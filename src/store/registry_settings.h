// The monitor's settings in the registry, read by the monitor, the admin
// tool and the web program alike. Two keys hold them: the capture
// driver's parameters key, where the installation folder is (Path, Bind)
// and so the store it names (Store) and this monitor's name on a shared
// store (Sensor); and the monitor service's own key (ConsoleAccounts, who
// may use its console pipe). A value written under the other key is found
// there too, so that a setting is never silently ignored; when both keys
// hold it with different contents the value's own key wins, and err.log
// says so.
#pragma once
#include <cstddef>

extern const char *const DRIVER_PARAMETERS_KEY;   // ...\Services\KAPTR\Parameters
extern const char *const MONITOR_PARAMETERS_KEY;  // ...\Services\Vantrel Monitor\Parameters

// The key a value belongs in: the monitor's key for ConsoleAccounts, the
// driver's for every other value.
const char *setting_own_key(const char *name);

// Reads the value from its own key, else from the other one, into buf
// (size bytes with the terminator, as reg_query_value). 1 read, 0 in
// neither key (a value too long for buf counts as none). A value
// in both keys with different contents is logged by name only (a Store
// may hold a password): at once when err.log is open, else when the store
// starts (store_start), which comes right after the log is opened.
int read_setting(const char *name, char *buf, size_t size);

// Logs the lines read_setting kept while err.log was not open yet.
void log_setting_conflicts();
