// The console's side of the console pipe (an AF_UNIX SOCK_SEQPACKET socket,
// one message a packet) and of the command queue.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

// A failure, worded for the operator (no program name, no line end).
struct link_error {
  std::string text;
  explicit operator bool() const { return !text.empty(); }
};

// Connects to the monitor's console pipe at path. The monitor opens the
// pipe anew a moment after a console leaves, so a refused connection is
// retried for a short while before it counts.
link_error pipe_connect(const std::string &path, int &fd);

link_error pipe_send(int fd, const std::vector<uint8_t> &message);

// Why the monitor ended the connection at once, before anything came from
// it: the account is not named in ConsoleAccounts, or another console
// holds the pipe (then the pipe is busy).
link_error pipe_ended_at_once();

// Waits until the monitor has read what was sent (the socket's unread
// bytes drop to zero), so a command refused along with the account is not
// reported as done.
link_error pipe_wait_taken(int fd, int timeout_ms);

enum class receive_status {
  message,   // one message in the buffer
  closed,    // end of file
  reset,     // the monitor threw the connection away with data unread
  timeout,
  interrupted,  // a signal arrived (Ctrl+C)
  failed,
};

// One message; timeout_ms < 0 waits for ever.
receive_status pipe_receive(int fd, std::vector<uint8_t> &message, int timeout_ms);

// The command queue's name is machine-wide: any account can make it before
// the monitor does, and would then read the operator's commands and slip
// in its own. The tools use it only when it belongs to the account the
// monitor runs as: root (the service runs as root), or the tool's own
// account (a queue this account made; no other one can have planted it).
bool monitor_account(uint32_t uid);

// Whether the command queue may be used: no error when it is missing or
// belongs to the monitor's account; the refusal, for the operator, when
// another account owns it. For the programs that show the monitor's state
// (vantrel-web) before they send.
link_error check_command_queue();
// The same for an open descriptor of the queue.
link_error check_queue_owner(int descriptor);

// Sends one message through the command queue, making the queue when it
// is missing (the monitor takes the command when it starts); refused when
// the queue belongs to another account.
link_error queue_send(const std::vector<uint8_t> &message);
