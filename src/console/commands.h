// Command messages from the console pipe and the command queue.
#pragma once

// The queue other programs send the console's commands through.
extern const char *const COMMAND_QUEUE;  // "KWMONCMDQ"

void process_command_message(char *message, int from_pipe);
