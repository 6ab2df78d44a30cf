// Traffic volume reports of the driver.
#pragma once
#include <cstdint>

void Write_utilization_db(uint8_t *payload);
