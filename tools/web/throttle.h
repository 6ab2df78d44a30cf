// The sign-in throttle. Failed sign-ins are counted twice: for the name
// tried and for the address it came from. After a number of free tries
// each further failure makes a wait, doubled with every failure up to a
// cap; while a wait runs, a sign-in of that name (or from that address)
// is not tried at all, the right password included, and is answered at
// once. No request is ever held. A sign-in that succeeds clears both.
// Counting the name stops guesses spread over many addresses; the
// address's count, with more free tries, stops one address trying many
// names, without one address's failures shutting out every name behind
// it.
#pragma once
#include <cstdint>
#include <string>

constexpr int THROTTLE_SOURCE_FACTOR = 4;   // an address's free tries: 4 × a name's
constexpr int64_t THROTTLE_MAX_WAIT_S = 900;  // no wait is longer
constexpr int64_t THROTTLE_FORGET_S = 3600;   // a count idle this long is forgotten

// tries: free failed tries for one name (an address has 4 × as many);
// wait_s: the first wait.
void throttle_configure(int tries, int wait_s);
// Seconds a sign-in of account from source must still wait; 0 when it
// may be tried now.
int64_t throttle_wait(const std::string &source, const std::string &account, int64_t now_s);
void throttle_failed(const std::string &source, const std::string &account, int64_t now_s);
void throttle_succeeded(const std::string &source, const std::string &account);
