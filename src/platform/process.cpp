// Placeholder: replaced by the real implementation.
#include "platform/process.h"
int run_program(const std::vector<std::string> &, std::string *) { return -1; }
