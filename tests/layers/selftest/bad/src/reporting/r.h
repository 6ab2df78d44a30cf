#pragma once
#include "service/x.h"
