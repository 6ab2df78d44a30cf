// Host names blocked by name (HostBlocks): the patterns the console and
// the command queue block and open, the list told to the driver at
// start-up and again, by its changes, when the parameters are reloaded.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

// A pattern is an exact host name, or "*." and one (every name under it):
// letters, digits, '-' and '_' in labels of at most 63, joined by dots, at
// most 251 characters. 1 with the lower-cased pattern in *out; 0 refused.
int host_pattern_check(std::string_view text, std::string *out);

// Block and open by pattern: the row written or deleted and the driver
// told. A bad pattern is refused with a line in err.log. 1 done.
int block_host_db(std::string_view text, int automatic);
int open_host_db(std::string_view text);

// Reads every HostBlocks row. At start-up (tell_all) the driver is sent
// each; later only what changed since the last read: the new or changed
// patterns blocked, the ones gone opened. 0 when the table cannot be read
// (nothing sent, the list kept).
int load_host_blocks_db(int tell_all);
// Whether a pattern is in the list as last read or changed here.
bool host_is_blocked(std::string_view pattern);
