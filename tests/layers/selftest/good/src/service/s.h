#pragma once
#include "reports/r.h"
