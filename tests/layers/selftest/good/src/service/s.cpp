// Every floor below may be reached, and lines CMake lists mishandle must
// not hide or invent includes.
#include "service/s.h"
inline const char *sep = ";[";
#define TWICE(x) \
  ((x) + (x))

#include "reports/r.h"
#include "base/b.h"
#include "platform/p.h"
