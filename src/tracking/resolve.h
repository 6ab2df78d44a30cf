// Which workstation, site and proxy an access belongs to.
#pragma once
#include <cstdint>

struct access_request;
struct device_event;
struct track_entry;

int resolve_access(access_request *request, device_event *record);
track_entry *lookup_client(const uint8_t address[4], const uint8_t mac[6], track_entry *scratch);
track_entry *lookup_site(const uint8_t address[4], track_entry *scratch);
track_entry *lookup_proxy(const uint8_t address[4], track_entry *scratch);
void check_socks_proxy(access_request *request, device_event *record, uint8_t site[4],
                       uint8_t proxy[4]);
void check_proxy_url(access_request *request, device_event *record, uint8_t site[4],
                     uint8_t proxy[4]);
