#pragma once
// Angle-bracket and commented-out includes are not project includes.
#include <service/s.h>
// #include "service/s.h"
#include "platform/p.h"
