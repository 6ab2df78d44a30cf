// Charge, RADIUS and version records; dropped until their handlers are
// built. SOCKS requests and host resolution live in socks.cpp.
#include "capture/side_records.h"

void handle_charge_record(device_event *) {}
void handle_radius_login(device_event *) {}
void handle_radius_accept(device_event *) {}
void handle_radius_logout(device_event *) {}
void handle_version_record(device_event *) {}
