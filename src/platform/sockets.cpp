// Placeholder: replaced by the real implementation.
#include "platform/sockets.h"
int sockets_start() { return 1; }
void sockets_stop() {}
int net_reverse_lookup(const uint8_t *, char *, size_t) { return 0; }
int net_forward_lookup(const char *, uint8_t *) { return 0; }
int net_parse_dotted(const char *, uint8_t *) { return 0; }
