#include "base/logs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

int verbose = 0;
std::atomic<LOGHANDLE> err_log{nullptr};
LOGHANDLE charge_log = nullptr;

LOGHANDLE process_log_open(const char *path) {
  if (!path || !*path) return nullptr;
  // Made here, not by the append's open, which would leave the mode to
  // the umask (a 0666 file under a umask of 0).
  const int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, PROCESS_LOG_MODE);
  if (fd >= 0) {
    fchmod(fd, PROCESS_LOG_MODE);  // nor narrowed by a stricter umask
    close(fd);
  }
  return logit_init(path, 1);
}
