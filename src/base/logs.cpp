#include "base/logs.h"

int verbose = 0;
std::atomic<LOGHANDLE> err_log{nullptr};
LOGHANDLE charge_log = nullptr;
