// A process of another account (uid and gid 65534, "nobody", no
// supplementary groups) that makes a message queue before the monitor
// does and keeps its descriptor, as an unprivileged user on the same
// machine could. The test tells it what to send and asks what it sees.
// Needs root (to change account); a test without root skips. Started
// before the test runs threads of its own: the process forks.
#pragma once
#include <sys/types.h>

#include <string>

constexpr uid_t OTHER_UID = 65534;
constexpr gid_t OTHER_GID = 65534;

struct other_account {
  pid_t pid = -1;
  int link = -1;  // the test's end of a socket pair to the process

  other_account() = default;
  other_account(const other_account &) = delete;
  other_account &operator=(const other_account &) = delete;
  ~other_account();  // ends the process

  // Starts the process, which makes the queue path ("/name") with mode
  // (whatever the umask) as the other account. False when it could not.
  bool make_queue(const std::string &path, mode_t mode);
  // Sends message on the descriptor it made the queue with: 0 or errno.
  int send_on_its_queue(const std::string &message);
  // Opens path by name (write only) as the other account and sends
  // message: 0 or the errno of the open or the send (-1: the process is
  // gone).
  int send_by_name(const std::string &path, const std::string &message);
  // Every message waiting on its own descriptor, taken off and joined by
  // "|"; what it could read of the operator's traffic.
  std::string read_its_queue();
};
