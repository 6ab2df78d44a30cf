// The host names the monitor blocks (DEV_HOST_BLOCK, DEV_HOST_OPEN): exact
// names and "*.name" patterns (every name under name, not name itself), in
// a table of a fixed number of patterns. An access whose name matches one
// is blocked as an access to a blocked site is, whatever its address.
#pragma once
#include <cstddef>
#include <string_view>

#include "proto/device_records.h"

void host_blocks_start(size_t capacity);
void host_blocks_stop();
// 1 applied; 0 no valid pattern (or not a host code); -1 the table was full.
int host_blocks_record(const device_host_block *record);
// name (normalised, as host_normalise writes it) is blocked.
bool host_blocks_match(std::string_view name);
size_t host_blocks_size();
