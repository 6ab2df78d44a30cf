// Host names blocked by name, through the running monitor: it writes or
// removes the HostBlocks row and tells the driver, as it does for a
// site's block and open; the tool checks the pattern, sends it through
// the command queue and waits for the row. The list reads HostBlocks.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include "admin.h"
#include "args.h"
#include "console/link.h"
#include "host_pattern.h"
#include "monitor_link.h"
#include "platform/paths.h"
#include "proto/console_records.h"
#include "store_open.h"

namespace {

constexpr auto CONFIRM_WAIT = std::chrono::milliseconds(3000);
constexpr auto CONFIRM_STEP = std::chrono::milliseconds(20);

// Waits until the pattern's row is there (or gone): the monitor's edit.
bool row_shows(admin_store &store, const std::string &pattern, long long rows) {
  const auto end = std::chrono::steady_clock::now() + CONFIRM_WAIT;
  for (;;) {
    long long v = -1;
    if (sql_int(store, "SELECT COUNT(*) FROM HostBlocks WHERE Pattern = ?", {pattern}, -1, &v) &&
        v == rows)
      return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(CONFIRM_STEP);
  }
}

}  // namespace

int cmd_host(admin_call &call) {
  const bool block = std::string_view(call.command->name) == "block";
  std::string pattern;
  if (std::string e = check_host_pattern(call.args[0], &pattern); !e.empty())
    return usage_error(call, e);
  // The type byte, the pattern and its terminating zero, as a site's.
  const std::string text =
      std::string(1, static_cast<char>(block ? MSG_BLOCK_HOST : MSG_OPEN_HOST)) + pattern;
  const std::vector<uint8_t> message(text.c_str(), text.c_str() + text.size() + 1);
  if (message.size() > QUEUE_MESSAGE_SIZE)
    return usage_error(call, "PATTERN is " + std::to_string(pattern.size()) +
                                 " characters long; the command queue takes patterns of at most " +
                                 std::to_string(QUEUE_MESSAGE_SIZE - 2));
  admin_store store;
  if (int rc = open_store(call, true, &store)) return rc;
  if (!monitor_queue_exists())
    return failure(call, "no monitor is running (there is no command queue " +
                             queue_name(COMMAND_QUEUE) + "); nothing was changed");
  // A queue of another account is refused before anything is sent.
  if (link_error e = check_command_queue()) return failure(call, e.text + "; nothing was changed");
  const delivery_result r = deliver(message);
  if (r.status != delivery::taken) return failure(call, r.text + "; nothing was changed");
  if (!row_shows(store, pattern, block ? 1 : 0))
    return failure(call, "the monitor took the command, but the store does not show it");
  std::printf("host %s %s (%s)\n", pattern.c_str(), block ? "blocked" : "opened", r.text.c_str());
  return EXIT_DONE;
}

int cmd_host_list(admin_call &call) {
  admin_store store;
  if (int rc = open_store(call, false, &store)) return rc;
  struct block_row {
    std::string pattern;
    long long level, date, time;
  };
  std::vector<block_row> rows;
  if (!sql_rows(store, "SELECT Pattern, Level, DateInt, TimeInt FROM HostBlocks", {},
                [&](const store_row &row) {
                  rows.push_back({row.text(0), row.integer(1), row.integer(2), row.integer(3)});
                }))
    return failure(call, store_failure(store, "read"));
  // By pattern, byte by byte: the stores' orders of a text differ.
  std::sort(rows.begin(), rows.end(),
            [](const block_row &a, const block_row &b) { return a.pattern < b.pattern; });
  out_table t;
  t.columns = {"pattern", "level", "since"};
  for (const block_row &b : rows)
    t.rows.push_back({text_cell(b.pattern), int_cell(b.level),
                      stamp_cell(b.date ? b.date * 1000000 + b.time : 0)});
  print_table(t, call.format);
  return EXIT_DONE;
}
