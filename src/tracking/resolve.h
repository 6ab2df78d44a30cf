// Which workstation, site and proxy an access belongs to, and where it
// really went.
#pragma once
#include <cstddef>
#include <cstdint>

#include "proto/device_records.h"

struct access_request;
struct track_entry;

// Where an access went, as resolution found it: through a SOCKS connect
// or a web proxy the server contacted is the proxy, and the site is the
// destination. The record itself is never changed; its reader applies the
// route.
struct access_route {
  ip_address site;
  ip_address proxy;    // 0.0.0.0: no proxy
  uint16_t port;       // the server port the access is described with
  size_t text_offset;  // where the text to describe starts in the record's text
};

// Finds or makes the entries of the record's workstation, site and proxy
// into request (client, site, proxy), and fills route. 0 when the
// workstation is not tracked (the access is dropped).
int resolve_access(access_request *request, const device_access *record, access_route *route);
track_entry *lookup_client(const ip_address &address, const uint8_t mac[6], track_entry *scratch);
track_entry *lookup_site(const ip_address &address, track_entry *scratch);
// None for no proxy: 0.x.x.x, or :: .
track_entry *lookup_proxy(const ip_address &address, track_entry *scratch);
// A SOCKS connect the workstation reported applies, once, to its next
// access through that SOCKS server.
void check_socks_proxy(track_entry *client, access_route *route);
// A text that starts (within its first three characters) with a full URL
// is a request to a web proxy: the URL's host is the site. 1 when the
// route was moved.
int check_proxy_url(const device_access *record, access_route *route);
int check_proxy_url(const device_event *record, access_route *route);
