// The lines before the bad include are the ones CMake list handling trips
// over; if any of them loses or merges a line, the reported number moves.
#pragma once

#include "platform/p.h"

struct A { int v[2]; };
inline const char *sep = ";"; inline int first(A a) { return a.v[0]; }
// an unbalanced [ in a comment
#define TWICE(x) \
  ((x) + (x))
inline const char *close = "]\\";

#include "service/x.h"
#include "base/gone.h"
