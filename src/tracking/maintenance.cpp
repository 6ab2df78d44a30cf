// Daily trimming of the store; a no-op until the maintenance pass is built.
#include "tracking/maintenance.h"

int daily_cleanup() { return 1; }
