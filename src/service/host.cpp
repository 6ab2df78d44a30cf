// Placeholder: replaced by the real implementation.
#include "service/host.h"
uint8_t local_address[4];
char local_mask_text[16];
const char *const KAPTR_PARAMETERS_KEY = "SYSTEM\\CurrentControlSet\\Services\\KAPTR\\Parameters";
int get_install_dir(char *) { return 0; }
int get_adapter_address() { return 0; }
int adapter_mask_text(const uint8_t *, char *) { return 0; }
void cleanup() {}
int socket_init() { return 1; }
void socket_cleanup() {}
int reverse_lookup(const uint8_t *, char *, size_t) { return 0; }
