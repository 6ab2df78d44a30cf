// The sites and workstations whose state differs from the ordinary, read
// into their caches at start-up and told to the driver.
#pragma once

struct idx_table;

int read_special_sites(idx_table *cache);
int read_special_clients(idx_table *cache);
