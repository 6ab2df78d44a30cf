// User sessions: logins and logouts of users at workstations.
#pragma once
#include "base/ip_address.h"
#include <cstdint>

#include "tracking/user_rows.h"

struct track_entry;

// A session name holds at most 67 characters; a RADIUS login name keeps 59
// of them before this suffix, so that a console user and a RADIUS user of
// the same login name are two users.
constexpr char RADIUS_USER_SUFFIX[] = "/RADUSER";

// kind 4: a login made by command; 6: a RADIUS login. The workstation's
// entry, now linked to the user's; null when no session was made.
track_entry *user_login(const ip_address &address, const char *name, int kind);
// Unlinks the user at the workstation; the user's entry stays cached. 1.
int user_logout(const ip_address &address);
// Logs out console users idle for more than FORCED_LOGOUT minutes.
void check_forced_logout();
