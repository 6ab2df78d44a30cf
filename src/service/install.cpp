// Placeholder: replaced by the real implementation.
#include "service/install.h"
void install_service() {}
void remove_service() {}
