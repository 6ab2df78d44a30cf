// Daily trimming of the store; a no-op until the maintenance pass is built.
#include "store/maintenance.h"

int daily_cleanup() { return 1; }
