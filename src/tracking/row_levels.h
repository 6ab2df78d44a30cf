// What a row's levels mean for its entry: the flags and the driver level.
#pragma once

struct track_entry;

// Sites and Proxys: UsageLevel 0 open, 2 blocked, 3 blocked by keyword;
// MonitorLevel 0 not monitored. Sets flags and level afresh.
void apply_site_levels(track_entry *entry, int usage, int monitor);
// Workstations: UsageLevel 1 restricted (driver level 2), Forcelog 1 login
// required (driver level + 1), MonitorLevel 0 not monitored.
void apply_client_levels(track_entry *entry, int usage, int forcelog, int monitor);
