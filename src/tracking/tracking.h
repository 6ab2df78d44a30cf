// The tracking floor's state as a whole: its caches and mask lists are
// built and torn down here and nowhere else, and the floors above learn of
// every recorded access through the function they register.
#pragma once

#include "tracking/entries.h"

struct tracking_options {
  int client_cache_size = CLIENT_CACHE_SIZE;
  int site_cache_size = SITE_CACHE_SIZE;
  int proxy_cache_size = PROXY_CACHE_SIZE;
  int user_cache_size = USER_CACHE_SIZE;
};

// Makes the four caches and the pending-login table, empties the mask
// lists, then reads from the open store what the driver must know before
// the first access (special sites and workstations) and the mask lists.
// 1 done; 0 when a cache could not be made (nothing is left built).
int tracking_start(const tracking_options &options = {});
// Frees every entry and table; the mask lists are emptied.
void tracking_stop();

// Called with every access recorded, after its XRef row (the console's
// live feed). One function; null: none.
using access_sink_fn = void (*)(const access_request *request);
void tracking_on_access(access_sink_fn sink);
void tracking_report_access(const access_request *request);

// The clock of the last-seen stamps: minutes since start, advanced by the
// scheduler.
extern int minute_count;
void tracking_minute_tick();

// After a batch of writes was lost, rows made in it are gone: every cached
// workstation, site and proxy reads its row again at its next access.
void tracking_forget_rows();

// The counters of a pass. Between tracking_defer_counters and
// tracking_write_counters the accesses' counter increments (workstations,
// sites, proxies, users) are added up per row instead of written; the
// write then runs one statement per row that moved, table by table
// (workstations, sites, proxies, users) and by key within a table, the same
// order in every monitor, so that two monitors' passes on one store never
// wait on each other in a circle. The pass loop writes them just before
// its commit. Outside these, each access writes its own.
void tracking_defer_counters();
void tracking_write_counters();
