#include "serve/version.h"

const char *const KAPTR_VERSION = "kaptr 1.0";
