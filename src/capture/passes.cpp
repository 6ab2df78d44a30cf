// The main loop's passes: records read and dispatched, their counters
// written last, a commit for one pass or for several full ones, a
// conflict's one retry, and the passes a broken connection took, held and
// stored once it is back.
#include "capture/passes.h"

#include <chrono>
#include <deque>
#include <vector>

#include "base/logs.h"
#include "capture/events.h"
#include "device/channel.h"
#include "store/store.h"
#include "tracking/tracking.h"

namespace {
pass_counts counts;

// Passes that a lost connection to the store took (and, until it is back,
// the passes read meanwhile, not dispatched), as read, to be run again
// once it is back: at most HELD_PASSES passes and HELD_RECORDS records,
// the oldest going first past those.
constexpr size_t HELD_PASSES = 200;
constexpr size_t HELD_RECORDS = 4200;
std::deque<std::vector<device_event>> held;
size_t held_records = 0;
bool held_logged = false;     // this outage's holding is in the log
bool dropped_logged = false;  // and its first pass dropped past the bound

void hold(std::vector<device_event> pass) {
  if (pass.empty()) return;
  if (!held_logged) {
    held_logged = true;
    logit(err_log, "Passes held until the store is back: at most %zu passes, %zu records",
          HELD_PASSES, HELD_RECORDS);
  }
  held_records += pass.size();
  held.push_back(std::move(pass));
  counts.held++;
  while (held.size() > HELD_PASSES || held_records > HELD_RECORDS) {
    if (!dropped_logged) {
      dropped_logged = true;
      logit(err_log, "Passes dropped past the bound of those held while the store is away; "
                     "each is counted");
    }
    held_records -= held.front().size();
    held.pop_front();
    counts.dropped++;
  }
}

// The passes held, run again in one transaction, the oldest first: 1
// when they are stored (or none was held), 0 while the store is still
// away (they stay held).
int run_held() {
  if (held.empty()) return 1;
  if (!db_begin_shared(kw_db)) return 0;
  // What this monitor counted of the lost passes went with them.
  tracking_forget_rows();
  tracking_defer_counters();
  for (const std::vector<device_event> &pass : held)
    for (const device_event &record : pass) {
      device_event copy = record;
      dispatch_device_event(&copy);
    }
  tracking_write_counters();
  if (!db_commit(kw_db)) {
    tracking_forget_rows();
    if (db_connection_lost(kw_db)) return 0;
    // Refused for another reason: lost, as a pass whose retry failed.
    for (const std::vector<device_event> &pass : held)
      logit(err_log, "Pass of %zu records lost: the store did not take it", pass.size());
    counts.lost += static_cast<long long>(held.size());
  } else {
    logit(err_log, "Passes held while the store was away are stored: %zu passes, %zu records",
          held.size(), held_records);
    counts.replayed += static_cast<long long>(held.size());
  }
  held.clear();
  held_records = 0;
  held_logged = dropped_logged = false;
  return 1;
}

// Reads a pass of records into the held ones, undispatched, while the
// store is away.
pass_outcome hold_pass(int per_pass) {
  pass_outcome out;
  std::vector<device_event> pass;
  device_event ev;
  while (static_cast<int>(pass.size()) < per_pass && device_read_event(&ev)) pass.push_back(ev);
  out.handled = static_cast<int>(pass.size());
  out.passes = 1;
  out.last_full = out.handled == per_pass;
  hold(std::move(pass));
  return out;
}

}  // namespace

pass_counts pass_stats() { return counts; }

pass_outcome run_passes(const pass_limits &limits) {
  using clock = std::chrono::steady_clock;
  pass_outcome out;
  const int per_pass = limits.records_per_pass > 0 ? limits.records_per_pass : 1;
  // The passes a broken connection took go first, once it is back; until
  // then the new ones wait with them.
  if (!run_held()) return device_records_waiting() ? hold_pass(per_pass) : out;
  const bool batch = device_records_waiting() && db_begin_shared(kw_db);
  if (!batch && db_connection_lost(kw_db)) return hold_pass(per_pass);
  // The counters are added up across the batch and written last, in the
  // one order every monitor uses (see tracking.h).
  if (batch) tracking_defer_counters();
  // The records as read, before their dispatch edits them: a commit that
  // is run again dispatches these.
  std::vector<device_event> records;
  std::vector<int> pass_sizes;
  // Where each pass begins in records, to hold them one by one.
  std::vector<size_t> pass_starts;
  const auto started = clock::now();
  for (;;) {
    int handled = 0;
    pass_starts.push_back(records.size());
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
  if (db_connection_lost(kw_db)) {
    // Stored again, whole, once the connection is back.
    for (size_t i = 0; i < pass_starts.size(); ++i) {
      const size_t end = i + 1 < pass_starts.size() ? pass_starts[i + 1] : records.size();
      hold(std::vector<device_event>(records.begin() + static_cast<long>(pass_starts[i]),
                                     records.begin() + static_cast<long>(end)));
    }
    return out;
  }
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
