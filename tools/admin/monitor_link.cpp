// The command queue from the tool's side. A queue outlives the monitor
// that read it, so a sent message proves nothing: the tool waits until the
// queue is empty again (the monitor takes one message a pass, oldest
// first), and takes back a message nobody took, so that a monitor started
// next week does not block a site on an order long forgotten.
#include "monitor_link.h"

#include <fcntl.h>
#include <mqueue.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "admin.h"
#include "console/link.h"
#include "console/messages.h"
#include "platform/paths.h"
#include "proto/console_records.h"

namespace {

using clock_type = std::chrono::steady_clock;

constexpr auto POLL_STEP = std::chrono::milliseconds(20);
constexpr mqd_t NO_QUEUE = static_cast<mqd_t>(-1);

struct queue_handle {
  mqd_t fd = NO_QUEUE;
  bool can_read = false;
  ~queue_handle() {
    if (fd != NO_QUEUE) mq_close(fd);
  }
};

// Opened without O_CREAT: the tool never makes the monitor's queue. The
// queue is writable by its group but readable by its owner only; a
// sender that cannot read can still watch it empty, but not withdraw.
// A queue of another account is refused (*refusal says why): what the
// tool reads from it or leaves in it is not the monitor's.
int open_existing(queue_handle *q, link_error *refusal = nullptr) {
  const std::string name = queue_name(COMMAND_QUEUE);
  q->fd = mq_open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  q->can_read = q->fd != NO_QUEUE;
  if (q->fd == NO_QUEUE && errno == EACCES)
    q->fd = mq_open(name.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (q->fd == NO_QUEUE) return errno;
  if (link_error e = check_queue_owner(static_cast<int>(q->fd))) {
    if (refusal) *refusal = e;
    return EPERM;
  }
  return 0;
}

long waiting(const queue_handle &q) {
  mq_attr attr{};
  if (mq_getattr(q.fd, &attr) != 0) return -1;
  return attr.mq_curmsgs;
}

// Takes every waiting message off the queue, keeps all but the first copy
// of ours and puts them back in their order. True when ours was there.
bool withdraw(const queue_handle &q, const std::vector<uint8_t> &ours) {
  mq_attr attr{};
  if (!q.can_read || mq_getattr(q.fd, &attr) != 0) return false;
  std::vector<char> buffer(static_cast<size_t>(attr.mq_msgsize));
  std::vector<std::vector<char>> others;
  bool found = false;
  for (;;) {
    const ssize_t n = mq_receive(q.fd, buffer.data(), buffer.size(), nullptr);
    if (n < 0) break;
    const bool same = static_cast<size_t>(n) == ours.size() &&
                      std::memcmp(buffer.data(), ours.data(), ours.size()) == 0;
    if (same && !found)
      found = true;
    else
      others.emplace_back(buffer.begin(), buffer.begin() + n);
  }
  if (!others.empty()) {
    const mqd_t out = mq_open(queue_name(COMMAND_QUEUE).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (out != NO_QUEUE) {
      for (const auto &m : others) mq_send(out, m.data(), m.size(), 0);
      mq_close(out);
    }
  }
  return found;
}

}  // namespace

bool monitor_queue_exists() {
  queue_handle q;
  const int err = open_existing(&q);
  return err == 0 || err == EPERM;  // one of another account is there too, and refused later
}

std::vector<uint8_t> console_message(std::string_view command,
                                     std::initializer_list<std::string_view> args,
                                     std::string *error) {
  const console_command *c = find_command(command);
  if (!c) {
    *error = "no console command " + std::string(command);
    return {};
  }
  const std::vector<std::string_view> list(args);
  built_message b = build_message(*c, list, route::queue);
  if (!b.error.empty()) {
    *error = b.error;
    return {};
  }
  return b.bytes;
}

delivery_result deliver(const std::vector<uint8_t> &message) {
  const std::string name = queue_name(COMMAND_QUEUE);
  queue_handle q;
  link_error refusal;
  if (const int err = open_existing(&q, &refusal)) {
    if (err == ENOENT)
      return {delivery::no_queue, "no monitor is running (there is no command queue " + name + ")"};
    if (refusal) return {delivery::refused, refusal.text};
    return {delivery::failed,
            "cannot open the command queue " + name + ": " + std::strerror(err)};
  }
  if (link_error e = queue_send(message)) return {delivery::failed, e.text};

  const auto end = clock_type::now() + std::chrono::milliseconds(MONITOR_TAKE_MS);
  for (;;) {
    const long left = waiting(q);
    if (left == 0) return {delivery::taken, "taken by the monitor"};
    if (left < 0)
      return {delivery::failed, "cannot watch the command queue " + name + ": " +
                                    std::strerror(errno)};
    if (clock_type::now() >= end) break;
    std::this_thread::sleep_for(POLL_STEP);
  }
  if (!q.can_read)
    return {delivery::not_taken,
            "no monitor took the command within " + std::to_string(MONITOR_TAKE_MS / 1000) +
                " s; it stays queued for the next monitor (this account cannot take it back)"};
  if (!withdraw(q, message)) return {delivery::taken, "taken by the monitor"};
  return {delivery::not_taken, "no monitor took the command within " +
                                   std::to_string(MONITOR_TAKE_MS / 1000) +
                                   " s (is vantrel-monitor running?); it was taken back"};
}

int reload_after_edit(const admin_call &call, std::string_view command,
                      std::initializer_list<std::string_view> args, const std::string &what) {
  std::string error;
  const std::vector<uint8_t> message = console_message(command, args, &error);
  if (message.empty()) {
    note(call, "the running monitor was not told (" + error +
                   "): takes effect when the monitor restarts");
    return EXIT_DONE;
  }
  const delivery_result r = deliver(message);
  if (r.status == delivery::taken) {
    note(call, "the running monitor reads " + what + " again now");
    return EXIT_DONE;
  }
  // A queue of another account is not a monitor that is merely away.
  if (r.status == delivery::refused)
    return failure(call, r.text + "; the store is changed: takes effect when the monitor restarts");
  note(call, r.text + ": takes effect when the monitor restarts");
  return EXIT_DONE;
}
