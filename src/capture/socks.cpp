// Placeholder: replaced by the real implementation.
#include "capture/side_records.h"
void Socks_update(device_event *, track_entry *) {}
int resolve_host(const char *, uint8_t *) { return 0; }
