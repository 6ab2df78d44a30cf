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

// Sends one message through the command queue.
link_error queue_send(const std::vector<uint8_t> &message);
