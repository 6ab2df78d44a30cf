// The Users and Userstat rows behind a user entry: a user is found by the
// Password column, which holds the session name.
#pragma once

struct track_entry;

// Reads the user's id and counters, and makes the Userstat row (and the
// user's group row) at the user's first login. The id, or -1.
int get_user_name_db(track_entry *user);
// The same; a RADIUS user (flags 6) without a Users row gets one first.
int lookup_user_name_db(track_entry *user);
// Dates the user's last login today. 1 done, 0 failed.
int update_user_login(track_entry *user);
