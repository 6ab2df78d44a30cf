// Process-wide state of the monitor and its lifecycle.
#pragma once
#include <atomic>
#include <cstdint>

#include "base/logs.h"

extern const char *const SERVICE_NAME;  // "Vantrel Monitor"

constexpr int INSTALL_DIR_SIZE = 80;

extern std::atomic<int> running;  // the main loop runs while nonzero
extern char install_dir[INSTALL_DIR_SIZE];

int kwmon_entry(int argc, char **argv);  // the program's main
void service_main(int argc, char **argv);
void CtrL_service(uint32_t control);
int set_service_status(uint32_t state, uint32_t exit_code, uint32_t check_point,
                       uint32_t wait_hint);
int run_debug();
int console_ctrl_handler(uint32_t event);
int KWmon_Main();
int system_start();
void system_shutdown();
