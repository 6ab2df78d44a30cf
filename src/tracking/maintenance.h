// The daily trimming of the store: the window of kept days, sites and
// external workstations out of use, the access counters recounted, the
// per-day totals rebuilt, the driver's block list kept from filling with
// automatic blocks, and old events. It runs once at start-up, before the
// caches exist, and once a night.
#pragma once

// Always 1: a step that fails is logged and the next one runs.
int daily_cleanup();

// The steps of daily_cleanup, in its order; oldest_date (YYYYMMDD) is the
// first day whose rows stay.
void cleanup_sites(int oldest_date);
void cleanup_workstations(int oldest_date);
int update_counters();
void trim_autoblocked_sites();
void cleanup_event(int oldest_date);
