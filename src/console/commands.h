// Command messages from the console pipe and the command queue.
#pragma once

#include "proto/console_records.h"  // COMMAND_QUEUE

// message: the type byte and its text or fields, in a zero-filled buffer
// of at least 100 bytes whose text ends with a zero byte.
void process_command_message(char *message, int from_pipe);
