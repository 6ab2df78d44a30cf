// The console pipe: an AF_UNIX SOCK_SEQPACKET socket at pipe_path(NAME),
// one message a packet, one console at a time. Reads and writes are
// requests whose completion routines run only inside alertable_wait
// (platform/timing.h), on the waiting thread, never inside the request call.
#pragma once
#include <cstddef>
#include <cstdint>

constexpr int PIPE_INVALID = -1;

// A completion routine: error 0 and the byte count, or an error number and
// 0 bytes (the console left, or the request failed). buffer is the one the
// request named.
using pipe_completion_fn = void (*)(int error, size_t bytes, void *buffer);

// Creates the one instance: binds and listens (mode 0660, a stale socket
// file replaced). accounts names who may connect: a comma-separated list of
// user names and @group names; null or empty: root and the account this
// process runs as. The handle, or PIPE_INVALID (logged).
int pipe_create(const char *name, const char *accounts);

// Polls for a console without waiting: 1 when one is connected (now or
// before). A peer whose account is not allowed is logged, disconnected and
// not counted; the instance keeps listening. Once a console is accepted no
// second one can connect (the listening socket is closed).
int pipe_connect_poll(int pipe);

// One message of at most size bytes into buffer (a longer one is cut, the
// rest discarded). 1 requested; 0 refused (no console, or a read already
// outstanding).
int pipe_read_ex(int pipe, void *buffer, size_t size, pipe_completion_fn done);
// One message of len bytes from buffer, which must stay untouched until the
// completion. 1 requested; 0 refused (no console, or a write outstanding).
int pipe_write_ex(int pipe, const void *buffer, size_t len, pipe_completion_fn done);

// Closes the instance and its console; outstanding requests are dropped
// without their completions.
void pipe_close(int pipe);

// For alertable_wait: waits up to ms for outstanding requests to complete
// and runs the completion routines of those that did; returns as soon as
// one ran. A plain sleep when nothing is outstanding. 1 when any ran.
int pipe_run_completions(int ms);

// Whether uid (with primary group gid and its supplementary groups) is
// named by accounts, as pipe_create reads it.
int pipe_account_allowed(const char *accounts, uint32_t uid, uint32_t gid);
