// Whether the driver must hold a Forcelog workstation for a login.
#pragma once

struct track_entry;

int set_client_type(track_entry *entry, int logout);
