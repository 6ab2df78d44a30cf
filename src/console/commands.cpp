// Command messages. Until the command set is built a message is ignored.
#include "console/commands.h"

const char *const COMMAND_QUEUE = "KWMONCMDQ";

void process_command_message(char *, int) {}
