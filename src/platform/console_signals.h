// Console control events for the foreground (debug) mode: SIGINT stands for
// Ctrl+C and SIGQUIT for Ctrl+Break. The handler runs on a signal-waiting
// thread of its own, never inside the main loop.
#pragma once
#include <cstdint>

constexpr uint32_t CTRL_C_EVENT = 0;
constexpr uint32_t CTRL_BREAK_EVENT = 1;

using console_handler_fn = int (*)(uint32_t event);  // nonzero when handled

// Installs the handler; 1 done. An event the handler does not take gets
// the signal's default action.
int console_set_ctrl_handler(console_handler_fn handler);
