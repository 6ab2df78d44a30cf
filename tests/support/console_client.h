// A console at the other end of the monitor's pipe, for end-to-end tests:
// it connects as the operator's console does, sends command messages and
// reads the monitor's messages (real-time records and replies).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

struct console_client {
  int fd = -1;

  console_client() = default;
  console_client(const console_client &) = delete;
  console_client &operator=(const console_client &) = delete;
  ~console_client();

  // Connects to runtime_dir/pipe/KWAM40; false when the connect fails.
  bool connect_to(const std::string &runtime_dir);
  // Connects, retrying until the monitor has made its pipe; false after
  // timeout_ms.
  bool connect_within(const std::string &runtime_dir, int timeout_ms = 10000);
  void close_link();

  bool send_message(const std::vector<uint8_t> &bytes) const;
  // A type byte and its text.
  bool send_text(char type, const std::string &text) const;

  // The next message; empty after timeout_ms. eof is set when the monitor
  // closed the link.
  std::vector<uint8_t> next(int timeout_ms, bool *eof = nullptr) const;
  // The next message that is not a real-time record; empty after timeout_ms.
  std::vector<uint8_t> next_reply(int timeout_ms) const;
  // The next real-time record; empty after timeout_ms.
  std::vector<uint8_t> next_record(int timeout_ms) const;
};

std::string as_text(const std::vector<uint8_t> &bytes);
