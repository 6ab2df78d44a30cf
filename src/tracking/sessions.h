// User sessions: logins and logouts of users at workstations.
#pragma once
#include <cstdint>

// kind 4: a login made by command; 6: a RADIUS login.
int user_login(const uint8_t address[4], const char *name, int kind);
int user_logout(const uint8_t address[4]);
// Logs out console users idle for FORCED_LOGOUT minutes.
void check_forced_logout();
