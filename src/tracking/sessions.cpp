// User sessions. Until they are built a login or logout changes nothing.
#include "tracking/sessions.h"

int user_login(const uint8_t *, const char *, int) { return 0; }
int user_logout(const uint8_t *) { return 0; }
void check_forced_logout() {}
