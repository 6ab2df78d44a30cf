// The operator console pipe server: one console at a time, a real-time
// record of every recorded access, commands read and dispatched, replies.
#pragma once
#include <cstddef>

struct access_request;

// Where the link stands (the numbers order them).
enum : int {
  PIPE_INIT = 0,
  PIPE_CREATE = 1,
  PIPE_CONNECTING = 2,
  PIPE_CONNECTED = 3,
  PIPE_BROKEN = 4,
  PIPE_DISABLED = 5,
};
extern int pipe_state;

// Where the accounts allowed to open the pipe are named.
extern const char *const CONSOLE_PARAMETERS_KEY;

// Registers the real-time feed with tracking; console_stop takes it back
// and closes the pipe.
void console_start();
void console_stop();
// One step of the link; ends with a 50 ms alertable wait (except when a
// step gives the link up).
void console_service();
// The real-time record of one recorded access: 1 handed to the pipe; 0
// dropped (no console, or a write still in flight) or its write failed.
int console_feed(const access_request *request);
void console_feed_access(const access_request *request);

// For the replies of the commands: the out buffer once no write is in
// flight (waited for in alertable waits, at most a second), or null when
// no console is connected.
char *console_reply_buffer();
// Writes the reply in the out buffer: its text and terminating zero. 1
// requested; 0 failed (the link is then broken).
int console_write_reply();
