// Placeholder: replaced by the real implementation.
#include "service/kwmon.h"
const char *const SERVICE_NAME = "Vantrel Monitor";
const char *const COMMAND_QUEUE = "KWMONCMDQ";
int verbose = 0;
std::atomic<int> running{1};
char install_dir[INSTALL_DIR_SIZE];
LOGHANDLE err_log, charge_log;
int kwmon_entry(int, char **) { return 1; }
void service_main(int, char **) {}
void CtrL_service(uint32_t) {}
int set_service_status(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) { return 1; }
int run_debug() { return KWmon_Main(); }
int console_ctrl_handler(uint32_t) { return 0; }
