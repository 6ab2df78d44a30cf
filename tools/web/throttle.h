// The sign-in throttle: after a number of failed sign-ins from one address,
// that address waits before it may try again (a right password included).
#pragma once
#include <cstdint>
#include <string>

void throttle_configure(int tries, int wait_s);
// Seconds the address must still wait; 0 when it may try now.
int64_t throttle_wait(const std::string &address, int64_t now_s);
void throttle_failed(const std::string &address, int64_t now_s);
void throttle_succeeded(const std::string &address);
