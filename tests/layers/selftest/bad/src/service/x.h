#pragma once
#include "base/a.h"
#include "platform/p.h"
