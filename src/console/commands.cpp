// Command messages. Until the command set is built a message is ignored.
#include "console/commands.h"

void process_command_message(char *, int) {}
