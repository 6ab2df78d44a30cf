// Placeholder: replaced by the real implementation.
#include "platform/console_signals.h"
int console_set_ctrl_handler(console_handler_fn) { return 0; }
