// Passes of driver records, and the store's transactions around them.
#pragma once

// A pass reads up to records_per_pass records; its writes are never split
// between two commits. While full passes follow one another (records keep
// waiting), they share one commit, up to group_records records and
// group_ms milliseconds after the first pass began: under load the store
// syncs and writes its hot pages once for many passes, and a quiet network
// still has each pass committed when it ends.
struct pass_limits {
  int records_per_pass = 21;
  int group_records = 420;
  int group_ms = 100;
};

struct pass_outcome {
  int handled = 0;         // records read
  int passes = 0;          // passes run
  bool last_full = false;  // the last pass read records_per_pass: more wait
};

// Runs passes until one is not full or a bound is reached, then commits
// them. A commit that the store refuses for a conflict with another
// writer (a PostgreSQL deadlock or serialization failure) is run again
// once, from the same records; one that is lost otherwise logs each of its
// passes and makes tracking find its rows again.
pass_outcome run_passes(const pass_limits &limits);

// Commits run again after a conflict, and those lost even so, since the
// process started; passes held while the connection to the store was
// lost, those of them stored once it was back, and those dropped past the
// bound of the held ones (see passes.cpp).
//
// A pass that a broken connection takes (its commit cannot reach the
// store) is held in memory as read, with the passes read after it, which
// are not dispatched meanwhile; once the connection is back they run again
// in one transaction, oldest first, before any new pass, so each access is
// stored once and its counters with it. err.log says once that passes are
// held, and once how many were stored.
struct pass_counts {
  long long retried = 0;
  long long lost = 0;
  long long held = 0;
  long long replayed = 0;
  long long dropped = 0;
};
pass_counts pass_stats();
