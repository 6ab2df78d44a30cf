// Process-wide state of the monitor and its lifecycle.
#pragma once
#include <atomic>
#include <cstdint>
#include <cstdio>

#include "store/logit.h"

extern const char *const SERVICE_NAME;  // "Vantrel Monitor"
extern const char *const COMMAND_QUEUE;  // "KWMONCMDQ"

constexpr int INSTALL_DIR_SIZE = 80;

extern int verbose;                // 1 in the console modes: progress is printed
extern std::atomic<int> running;   // the main loop runs while nonzero
extern char install_dir[INSTALL_DIR_SIZE];
// Read by the control handler's thread too, hence atomic.
extern std::atomic<LOGHANDLE> err_log;
extern LOGHANDLE charge_log;

// Prints only in the console modes.
#define vprint(...)                         \
  do {                                      \
    if (verbose) std::printf(__VA_ARGS__);  \
  } while (0)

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
