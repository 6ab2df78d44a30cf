// Console pipe server. Until the pipe server is built no console can
// connect, so a step has nothing to do and no access is fed anywhere.
#include "console/console.h"

void console_service() {}
void console_feed_access(const access_request *) {}
