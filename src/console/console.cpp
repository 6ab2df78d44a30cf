// Console pipe server. Until the pipe server is built no console can
// connect, so a step has nothing to do and no access is fed anywhere.
#include "console/console.h"

#include "tracking/tracking.h"

void console_start() { tracking_on_access(console_feed_access); }
void console_stop() { tracking_on_access(nullptr); }
void console_service() {}
void console_feed_access(const access_request *) {}
