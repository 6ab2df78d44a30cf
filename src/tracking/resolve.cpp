// Placeholder: replaced by the real implementation.
#include "tracking/resolve.h"
int resolve_access(access_request *, device_event *) { return 0; }
track_entry *lookup_client(const uint8_t *, const uint8_t *, track_entry *) { return nullptr; }
track_entry *lookup_site(const uint8_t *, track_entry *) { return nullptr; }
track_entry *lookup_proxy(const uint8_t *, track_entry *) { return nullptr; }
void check_socks_proxy(access_request *, device_event *, uint8_t *, uint8_t *) {}
void check_proxy_url(access_request *, device_event *, uint8_t *, uint8_t *) {}
