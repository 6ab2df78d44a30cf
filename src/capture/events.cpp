// Placeholder: replaced by the real implementation.
#include "capture/events.h"
int access_tick_count = 0;
void decode_device_event(const uint8_t *, size_t, device_event *) {}
int read_device_event() { return 0; }
void dispatch_device_event(device_event *) {}
void clean_event_text(uint8_t *) {}
int is_image_text(const char *) { return 0; }
int dump_bytes(const void *, int) { return 0; }
void format_dump_line(char *o, const uint8_t *, int, int) { o[0] = 0; }
