// Command messages from the console pipe and the command queue.
#pragma once

void process_command_message(char *message, int from_pipe);
