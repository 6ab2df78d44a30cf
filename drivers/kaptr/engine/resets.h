// Resetting a blocked connection both ways, and checking afterwards that
// the reset held: payload on the connection after a short grace means one
// end went on regardless.
#pragma once
#include <cstdint>

#include "flows/connections.h"
#include "engine/engine.h"

void resets_start(const engine_options *options);
void resets_stop();

// Injects the resets toward the workstation and toward the server and
// starts the check. Once per connection.
void reset_connection(connection *c, int64_t now_us);
// A segment with payload on a connection under check. 1 when that
// settled the check (the block failed), 0 otherwise.
int reset_saw_payload(connection *c, int64_t now_us);
// Settles the checks that have waited reset_check_ms without payload as
// held (all of them when every is set); releases the connections that
// ended meanwhile.
void resets_settle(int64_t now_us, bool every);
// Settles c's check as held now (its four-tuple is starting over).
void reset_forget(connection *c);

struct reset_counts {
  uint64_t sent, held, failed, inject_failed;
};
const reset_counts *reset_statistics();
