// Least privilege: once the capture is open and the socket listens, a
// driver started as root goes on as an ordinary account, keeping only
// CAP_NET_RAW (a live capture sends its resets with it).
#pragma once
#include <string>

// Switches to user (getpwnam; supplementary groups dropped, the bounding
// set cleared when the process may clear it). Not root: nothing to do.
// An account that does not exist is a failure when required (the user
// named it) or when capturing live (keep_net_raw), and otherwise leaves the
// process as it is. 1 done or nothing
// to do, with what happened in *report; 0 failed, the reason in *report
// (the process may then hold part of its old rights: exit).
int privileges_drop(const char *user, bool required, bool keep_net_raw, std::string *report);
