// Cache ageing. Until it is built the caches keep every entry.
#include "tracking/ageing.h"

void age_caches() {}
