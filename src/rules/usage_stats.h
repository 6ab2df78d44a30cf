// The per-day usage rows: surf sessions (SurfTime) and the frames and
// bytes of finished connections (DayAccount). Rows are keyed by today's
// date with TimeInt 0, as they stand for the whole day; user_id is the
// workstation's logged-in user, 0 when there is none.
#pragma once
#include <cstdint>

// Books one closed session of `minutes` and offers it to the rules
// (EV_WS_SURFTIME, and EV_USER_SURFTIME when user_id is above 0).
void write_surftime(int32_t workstation_id, int32_t user_id, int minutes);

// Adds one connection's figures to the day's row of its application and
// port. A workstation id below 1 (no row of its own) adds nothing. Totals
// stay within the signed 32-bit columns: they stop at the limit.
void write_day_accounting(int32_t workstation_id, int32_t user_id, uint8_t application_id,
                          uint16_t port, int32_t frames, int32_t bytes);
