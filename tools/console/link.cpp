// The console pipe and the command queue, from the console's side.
#include "link.h"

#include <fcntl.h>
#include <linux/sockios.h>
#include <mqueue.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "platform/msgqueue.h"
#include "platform/paths.h"
#include "proto/console_records.h"

namespace {

using clock_type = std::chrono::steady_clock;

// After a console leaves, the monitor notices at its next pass, removes
// the pipe's socket file at the one after and makes it anew at the third;
// a pass can hold a command's own waits. Meanwhile a connect is refused
// (the file is there, nobody listens) or finds no file at all.
constexpr auto REFUSED_RETRY = std::chrono::milliseconds(3000);
constexpr auto MISSING_RETRY = std::chrono::milliseconds(1000);
constexpr auto RETRY_STEP = std::chrono::milliseconds(100);

// Larger than any record or reply the monitor sends, so none is cut.
constexpr size_t RECEIVE_SIZE = 64 * 1024;

int remaining_ms(clock_type::time_point end) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - clock_type::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

int socket_error(int fd) {
  int err = 0;
  socklen_t len = sizeof err;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
  return err;
}

link_error connect_failure(int err, const std::string &path) {
  switch (err) {
    case ENOENT:
      return {"the monitor is not running (no console pipe at " + path + ")"};
    case ECONNREFUSED:
      return {"the console pipe at " + path +
              " refused the connection: another console may be connected (commands can still "
              "go through --queue), or the monitor is not running"};
    case EACCES:
      return {"no permission to open the console pipe at " + path +
              " (it is open to the accounts named in ConsoleAccounts)"};
    default:
      return {"cannot connect to the console pipe at " + path + ": " + std::strerror(err)};
  }
}

// The monitor checks the account of a console as it accepts it, and closes
// a refused one at once; what that console had sent is thrown away unread.
const char *const REFUSED = "the monitor refused this account (it is not named in ConsoleAccounts)";
const char *const BUSY =
    "the console pipe is busy: another console is connected (commands can still go through "
    "--queue)";

// The pipe the last pipe_connect reached, for telling why it ended.
std::string connected_path;

// A connection the monitor ends at once was refused for its account, or
// was still waiting to be taken when another console was: the monitor
// stops listening once it has a console, and that throws away every
// connection not yet taken, as if it had been refused. The pipe tells
// which: it goes on listening after refusing an account, and refuses
// every connection while a console holds it.
link_error ended_at_once() {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (connected_path.empty() || connected_path.size() >= sizeof addr.sun_path) return {REFUSED};
  std::memcpy(addr.sun_path, connected_path.c_str(), connected_path.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return {REFUSED};
  const bool listening = connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) == 0;
  const int err = errno;
  close(fd);
  // No socket file at all: the console before us has just left and the
  // monitor is making the pipe anew; it was held when we were dropped.
  if (!listening && (err == ECONNREFUSED || err == ENOENT)) return {BUSY};
  return {REFUSED};
}

link_error foreign_queue(const std::string &name, uint32_t uid) {
  return {"the command queue " + name + " belongs to uid " + std::to_string(uid) +
          ", not to the monitor's account: not used (another account may have made it to "
          "read or forge commands)"};
}

}  // namespace

link_error pipe_connect(const std::string &path, int &fd) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path)
    return {"the console pipe's path is too long for a socket: " + path};
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);

  const auto start = clock_type::now();
  bool refused_before = false;
  for (;;) {
    fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) return {std::string("cannot make a socket: ") + std::strerror(errno)};
    if (connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) == 0) {
      connected_path = path;
      return {};
    }
    const int err = errno;
    close(fd);
    fd = -1;
    if (err != ECONNREFUSED && err != ENOENT) return connect_failure(err, path);
    refused_before = refused_before || err == ECONNREFUSED;
    // A file missing from the start most likely means no monitor: that
    // gets the shorter wait.
    const auto patience = refused_before ? REFUSED_RETRY : MISSING_RETRY;
    if (clock_type::now() - start >= patience) return connect_failure(err, path);
    std::this_thread::sleep_for(RETRY_STEP);
  }
}

link_error pipe_ended_at_once() { return ended_at_once(); }

link_error pipe_send(int fd, const std::vector<uint8_t> &message) {
  ssize_t n;
  do {
    n = send(fd, message.data(), message.size(), MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(message.size())) return {};
  if (n < 0 && (errno == EPIPE || errno == ECONNRESET)) return ended_at_once();
  return {std::string("cannot write to the console pipe: ") + std::strerror(errno)};
}

link_error pipe_wait_taken(int fd, int timeout_ms) {
  const auto end = clock_type::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    // Only a hang-up wakes us: real-time records may arrive meanwhile and
    // are left for the caller.
    pollfd p{fd, POLLRDHUP, 0};
    if (poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLRDHUP | POLLERR))) {
      // A connection closed with our message unread reports a reset.
      if (socket_error(fd) != 0) return ended_at_once();
    }
    int unread = 0;
    if (ioctl(fd, SIOCOUTQ, &unread) != 0)
      return {std::string("cannot watch the console pipe: ") + std::strerror(errno)};
    if (unread == 0) return {};
    if (clock_type::now() >= end)
      return {"the monitor did not take the command within " + std::to_string(timeout_ms / 1000) +
              " s"};
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

receive_status pipe_receive(int fd, std::vector<uint8_t> &message, int timeout_ms) {
  const auto end = clock_type::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    const int r = poll(&p, 1, timeout_ms < 0 ? -1 : remaining_ms(end));
    if (r < 0) return errno == EINTR ? receive_status::interrupted : receive_status::failed;
    if (r == 0) return receive_status::timeout;
    message.resize(RECEIVE_SIZE);
    const ssize_t n = recv(fd, message.data(), message.size(), MSG_DONTWAIT);
    if (n > 0) {
      message.resize(static_cast<size_t>(n));
      return receive_status::message;
    }
    message.clear();
    if (n == 0) return receive_status::closed;
    if (errno == EAGAIN || errno == EWOULDBLOCK) continue;
    if (errno == EINTR) return receive_status::interrupted;
    return errno == ECONNRESET ? receive_status::reset : receive_status::failed;
  }
}

bool monitor_account(uint32_t uid) { return uid == 0 || uid == geteuid(); }

link_error check_command_queue() {
  const std::string name = queue_name(COMMAND_QUEUE);
  const mqd_t fd = mq_open(name.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd == static_cast<mqd_t>(-1)) {
    // Missing: nothing to distrust yet. Not open to this account: the
    // send says so.
    return {};
  }
  link_error e = check_queue_owner(static_cast<int>(fd));
  mq_close(fd);
  return e;
}

link_error check_queue_owner(int descriptor) {
  const std::string name = queue_name(COMMAND_QUEUE);
  uint32_t uid = 0;
  if (const int err = msg_descriptor_owner(descriptor, &uid))
    return {"cannot check the command queue " + name + ": " + std::strerror(err)};
  if (!monitor_account(uid)) return foreign_queue(name, uid);
  return {};
}

link_error queue_send(const std::vector<uint8_t> &message) {
  const std::string name = queue_name(COMMAND_QUEUE);
  uint32_t owner = 0;
  const int err = msg_send_owned(COMMAND_QUEUE, reinterpret_cast<const char *>(message.data()),
                                 message.size(), true, monitor_account, &owner);
  switch (err) {
    case 0:
      return {};
    case EPERM:
      return foreign_queue(name, owner);
    case EAGAIN:
      return {"the command queue " + name + " is full: the command was not queued"};
    case EACCES:
      return {"no permission to send to the command queue " + name +
              " (its group may send: the monitor's group)"};
    default:
      return {"the command queue " + name + " did not take the command: " + std::strerror(err)};
  }
}
