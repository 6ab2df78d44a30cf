// The main loop's passes: records read and dispatched, their counters
// written last, a commit for one pass or for several full ones, and a
// conflict's one retry.
#include "capture/passes.h"

#include <chrono>
#include <vector>

#include "base/logs.h"
#include "capture/events.h"
#include "device/channel.h"
#include "store/store.h"
#include "tracking/tracking.h"

namespace {
pass_counts counts;
}  // namespace

pass_counts pass_stats() { return counts; }

pass_outcome run_passes(const pass_limits &limits) {
  using clock = std::chrono::steady_clock;
  pass_outcome out;
  const int per_pass = limits.records_per_pass > 0 ? limits.records_per_pass : 1;
  const bool batch = device_records_waiting() && db_begin_shared(kw_db);
  // The counters are added up across the batch and written last, in the
  // one order every monitor uses (see tracking.h).
  if (batch) tracking_defer_counters();
  // The records as read, before their dispatch edits them: a commit that
  // is run again dispatches these.
  std::vector<device_event> records;
  std::vector<int> pass_sizes;
  const auto started = clock::now();
  for (;;) {
    int handled = 0;
    device_event ev;
    while (handled < per_pass && device_read_event(&ev)) {
      if (batch) records.push_back(ev);
      dispatch_device_event(&ev);
      ++handled;
    }
    out.handled += handled;
    out.passes++;
    out.last_full = handled == per_pass;
    pass_sizes.push_back(handled);
    if (!batch || !out.last_full || out.handled + per_pass > limits.group_records ||
        clock::now() - started >= std::chrono::milliseconds(limits.group_ms) ||
        !device_records_waiting())
      break;
  }
  if (!batch) return out;
  tracking_write_counters();
  if (db_commit(kw_db)) return out;

  // The rows made in the lost transaction are gone.
  tracking_forget_rows();
  if (db_batch_retryable(kw_db)) {
    counts.retried++;
    logit(err_log, "Passes of %d records run again: the store ended them in a conflict with another writer",
          out.handled);
    if (db_begin_shared(kw_db)) {
      tracking_defer_counters();
      for (const device_event &record : records) {
        device_event copy = record;
        dispatch_device_event(&copy);
      }
      tracking_write_counters();
      if (db_commit(kw_db)) return out;
    }
    tracking_forget_rows();
  }
  counts.lost++;
  for (int size : pass_sizes) logit(err_log, "Pass of %d records lost: the store did not take it", size);
  return out;
}
