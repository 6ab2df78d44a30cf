// RADIUS logins: 'R' when a login request is seen, 'r' when it is
// accepted, 'O' on an accounting stop, each keyed by the Framed-IP-Address
// the login belongs to. An Access-Request seldom carries that address, so
// it waits (NAS address, port and identifier) for its Access-Accept.
#pragma once
#include <cstddef>
#include <cstdint>

#include "wire/frame.h"

// pending requests at most. 1 allocated, 0 not.
int radius_start(size_t pending);
void radius_stop();

// Whether a UDP datagram is on a RADIUS port.
bool radius_port(const frame_view *f);
// One datagram on a RADIUS port.
void radius_datagram(const frame_view *f, int64_t now_us);
// Forgets requests that had no answer in time.
void radius_expire(int64_t now_us);
// Requests the full table refused.
uint64_t radius_dropped();
