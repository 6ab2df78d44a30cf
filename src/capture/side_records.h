// Side records of the driver: SOCKS requests, charge figures, RADIUS logins
// and logouts, the driver's version.
#pragma once

#include "proto/device_records.h"

struct track_entry;

// A workstation's SOCKS request: the destination waits on its entry for
// the next access through the same SOCKS server.
void Socks_update(device_access *record, track_entry *scratch);
void Socks_update(device_event *record, track_entry *scratch);
// Forgets which outside addresses were refused this minute (a new run).
void socks_reset_refusals();

// Charge figures in either form's layout (record->ipv6).
void handle_charge_record(device_access *record);
// RADIUS records and the version have only the IPv4 form.
void handle_radius_login(device_access *record);
void handle_radius_accept(device_access *record);
void handle_radius_logout(device_access *record);
void handle_version_record(device_access *record);
