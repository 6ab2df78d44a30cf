// The store binds texts and integers only. A real value goes as its exact
// decimal text ("%.17g" reads back to the same double); the REAL columns it
// is written to store it as a number again.
#pragma once
#include <cstdio>

struct real_text {
  char text[32];
  explicit real_text(double value) { std::snprintf(text, sizeof text, "%.17g", value); }
};
