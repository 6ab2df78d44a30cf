// Placeholder: replaced by the real implementation.
#include "platform/msgqueue.h"
int msg_read(const char *, char *) { return 0; }
int msg_write(const char *, const char *, size_t) { return 0; }
void msg_close(const char *) {}
