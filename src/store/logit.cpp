// Placeholder: replaced by the real implementation.
#include "store/logit.h"
LOGHANDLE logit_init(const char *, int) { return nullptr; }
void logit(LOGHANDLE, const char *, ...) {}
void logit_close(LOGHANDLE *) {}
