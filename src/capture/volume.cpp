// Traffic volume reports; dropped until volume statistics are built.
#include "capture/volume.h"

void Write_utilization_db(uint8_t *) {}
