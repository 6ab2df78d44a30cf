// Named message queues as POSIX queues. A queue is opened on its first use
// and its descriptors stay open, by name, until msg_close.
#include "platform/msgqueue.h"

#include <fcntl.h>
#include <mqueue.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/paths.h"
#include "platform/platform_log.h"

namespace {

constexpr long QUEUE_MAX_MESSAGES = 10;
constexpr long QUEUE_MESSAGE_SIZE = 1024;
constexpr mode_t QUEUE_MODE = 0620;

constexpr mqd_t NO_QUEUE = static_cast<mqd_t>(-1);

struct open_queue {
  std::string name;
  mqd_t reader = NO_QUEUE;
  mqd_t writer = NO_QUEUE;
  std::vector<char> receive_buffer;  // mq_receive wants the queue's full message size
  int last_error = 0;  // the failure last logged: the loop retries every pass
};

// Logs a failure of a queue once, until it changes or the queue works again.
void log_failure_once(open_queue &q, int err, const char *what) {
  if (err == q.last_error) return;
  q.last_error = err;
  platform_log("message queue %s: %s failed: %s", queue_name(q.name.c_str()).c_str(), what,
               strerror(err));
}

std::vector<open_queue> queues;

open_queue &queue_entry(const char *name) {
  for (auto &q : queues)
    if (q.name == name) return q;
  queues.push_back(open_queue{name, NO_QUEUE, NO_QUEUE, {}, 0});
  return queues.back();
}

mqd_t open_queue_for(open_queue &q, int access) {
  mqd_t &fd = access == O_RDONLY ? q.reader : q.writer;
  if (fd != NO_QUEUE) return fd;
  std::string path = queue_name(q.name.c_str());
  mq_attr attr{};
  attr.mq_maxmsg = QUEUE_MAX_MESSAGES;
  attr.mq_msgsize = QUEUE_MESSAGE_SIZE;
  const int flags = access | O_NONBLOCK | O_CLOEXEC;
  fd = mq_open(path.c_str(), flags | O_CREAT | O_EXCL, QUEUE_MODE, &attr);
  if (fd != NO_QUEUE) {
    // The umask must not take the group's write right away: the programs
    // that send commands run as members of the group.
    fchmod(fd, QUEUE_MODE);
  } else if (errno == EEXIST) {
    fd = mq_open(path.c_str(), flags);
  }
  if (fd == NO_QUEUE) {
    log_failure_once(q, errno, "open");
    return NO_QUEUE;
  }
  if (access == O_RDONLY) {
    // A queue made by someone else may have a larger message size.
    mq_attr actual{};
    long size = QUEUE_MESSAGE_SIZE;
    if (mq_getattr(fd, &actual) == 0 && actual.mq_msgsize > 0) size = actual.mq_msgsize;
    q.receive_buffer.assign(static_cast<size_t>(size), 0);
  }
  return fd;
}

}  // namespace

int msg_read(const char *name, char *buffer) {
  if (!name || !buffer) return 0;
  open_queue &q = queue_entry(name);
  mqd_t fd = open_queue_for(q, O_RDONLY);
  if (fd == NO_QUEUE) return 0;
  ssize_t n;
  do {
    n = mq_receive(fd, q.receive_buffer.data(), q.receive_buffer.size(), nullptr);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    if (errno != EAGAIN) log_failure_once(q, errno, "receive");
    return 0;
  }
  q.last_error = 0;
  if (static_cast<size_t>(n) > MSG_BUFFER_SIZE) {
    platform_log("message queue %s: message of %zd bytes dropped (at most %zu)",
                 queue_name(name).c_str(), n, MSG_BUFFER_SIZE);
    return 0;
  }
  std::memcpy(buffer, q.receive_buffer.data(), static_cast<size_t>(n));
  // The rest of the buffer must not hold a previous message's bytes.
  std::memset(buffer + n, 0, MSG_BUFFER_SIZE - static_cast<size_t>(n));
  return 1;
}

int msg_write(const char *name, const char *message, size_t length) {
  if (!name || (!message && length)) return 0;
  open_queue &q = queue_entry(name);
  mqd_t fd = open_queue_for(q, O_WRONLY);
  if (fd == NO_QUEUE) return 0;
  int rc;
  do {
    rc = mq_send(fd, message ? message : "", length, 0);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    if (errno == EAGAIN)
      platform_log("message queue %s: queue full, message of %zu bytes lost",
                   queue_name(name).c_str(), length);
    else
      platform_log("message queue %s: send of %zu bytes failed: %s", queue_name(name).c_str(),
                   length, strerror(errno));
    return 0;
  }
  return 1;
}

void msg_close(const char *name) {
  if (!name) return;
  for (auto it = queues.begin(); it != queues.end(); ++it) {
    if (it->name != name) continue;
    if (it->reader != NO_QUEUE) mq_close(it->reader);
    if (it->writer != NO_QUEUE) mq_close(it->writer);
    queues.erase(it);
    return;
  }
}
