// Side records of the driver: SOCKS requests, charge figures, RADIUS logins
// and logouts, the driver's version; and host name resolution.
#pragma once
#include <cstdint>

struct device_event;
struct track_entry;

void Socks_update(device_event *record, track_entry *scratch);
int resolve_host(const char *name, uint8_t address[4]);

void handle_charge_record(device_event *record);
void handle_radius_login(device_event *record);
void handle_radius_accept(device_event *record);
void handle_radius_logout(device_event *record);
void handle_version_record(device_event *record);
