// Placeholder: replaced by the real implementation.
#include "platform/registry.h"
int reg_open_key(const char *, reg_key **) { return 0; }
int reg_query_value(reg_key *, const char *, char *, size_t, size_t *) { return 0; }
void reg_close_key(reg_key *) {}
