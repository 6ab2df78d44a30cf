// What the monitor reads about its host, and small host services.
#pragma once
#include <cstddef>
#include <cstdint>

extern uint8_t local_address[4];
extern char local_mask_text[16];

extern const char *const KAPTR_PARAMETERS_KEY;

int get_install_dir(char *dest);  // 80 bytes
int get_adapter_address();
// The local IPv6 prefixes (tracking/prefixes.h), from the adapter's
// IPv6Prefixes value, else from the adapter's own IPv6 addresses; how many.
int get_local_prefixes();
// The mask text of the local network of an address; 0 when it has none
// (first octet 240 and above) and out is left as it was.
int adapter_mask_text(const uint8_t address[4], char out[16]);
void cleanup();
int socket_init();
void socket_cleanup();
