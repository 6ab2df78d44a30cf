// Named message queues as POSIX queues. A queue is opened on its first use
// and its descriptors stay open, by name, until msg_close.
#include "platform/msgqueue.h"

#include <fcntl.h>
#include <mqueue.h>
#include <sys/stat.h>
#include <unistd.h>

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

mqd_t create_queue(const std::string &path, int flags) {
  mq_attr attr{};
  attr.mq_maxmsg = QUEUE_MAX_MESSAGES;
  attr.mq_msgsize = QUEUE_MESSAGE_SIZE;
  const mqd_t fd = mq_open(path.c_str(), flags | O_CREAT | O_EXCL, QUEUE_MODE, &attr);
  // The umask must not take the group's write right away: the programs
  // that send commands run as members of the group.
  if (fd != NO_QUEUE) fchmod(fd, QUEUE_MODE);
  return fd;
}

// A queue the monitor may use: its own, and open to nobody beyond its
// group's right to send. Anything else may hold messages from anyone, and
// would hand the operator's commands (or the e-mail requests) to its owner.
bool is_own_queue(const struct stat &st) {
  return st.st_uid == geteuid() && (st.st_mode & 0777 & ~QUEUE_MODE) == 0;
}

// Opens the queue, making it when it is missing and making it anew when
// it is not one the monitor may use. NO_QUEUE with errno set on failure.
mqd_t open_own_queue(open_queue &q, const std::string &path, int flags) {
  // A few rounds: another process may make or remove the name meanwhile.
  for (int round = 0; round < 4; ++round) {
    mqd_t fd = create_queue(path, flags);
    if (fd != NO_QUEUE || errno != EEXIST) return fd;
    fd = mq_open(path.c_str(), flags);
    struct stat st{};
    if (fd != NO_QUEUE) {
      if (fstat(fd, &st) != 0) {
        const int err = errno;
        mq_close(fd);
        errno = err;
        return NO_QUEUE;
      }
      if (is_own_queue(st)) return fd;
      mq_close(fd);
    } else if (errno == ENOENT) {
      continue;  // removed since the create found it
    } else if (errno != EACCES) {
      return NO_QUEUE;
    }
    // Made by another account, or with a mode that lets others in (or one
    // this account may not even open): its messages are not trusted.
    if (mq_unlink(path.c_str()) != 0 && errno != ENOENT) {
      const int err = errno;
      if (q.last_error != -err) {
        q.last_error = -err;
        if (fd != NO_QUEUE)
          platform_log("message queue %s: owned by uid %u with mode %04o, not by this account "
                       "with mode 0620 or less; not used, and it cannot be removed: %s",
                       path.c_str(), static_cast<unsigned>(st.st_uid),
                       static_cast<unsigned>(st.st_mode & 07777), strerror(err));
        else
          platform_log("message queue %s: not open to this account; not used, and it cannot be "
                       "removed: %s",
                       path.c_str(), strerror(err));
      }
      errno = EPERM;
      return NO_QUEUE;
    }
    if (fd != NO_QUEUE)
      platform_log("message queue %s: owned by uid %u with mode %04o, not by this account with "
                   "mode 0620 or less: removed, and made anew",
                   path.c_str(), static_cast<unsigned>(st.st_uid),
                   static_cast<unsigned>(st.st_mode & 07777));
    else
      platform_log("message queue %s: not open to this account: removed, and made anew",
                   path.c_str());
    // A descriptor of the other direction still names the removed queue.
    mqd_t &other = (flags & O_ACCMODE) == O_RDONLY ? q.writer : q.reader;
    if (other != NO_QUEUE) {
      mq_close(other);
      other = NO_QUEUE;
    }
  }
  errno = EEXIST;
  return NO_QUEUE;
}

mqd_t open_queue_for(open_queue &q, int access) {
  mqd_t &fd = access == O_RDONLY ? q.reader : q.writer;
  if (fd != NO_QUEUE) return fd;
  std::string path = queue_name(q.name.c_str());
  fd = open_own_queue(q, path, access | O_NONBLOCK | O_CLOEXEC);
  if (fd == NO_QUEUE) {
    if (errno != EPERM) log_failure_once(q, errno, "open");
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

int msg_descriptor_owner(int descriptor, uint32_t *uid) {
  struct stat st{};
  if (fstat(descriptor, &st) != 0) return errno;
  if (uid) *uid = st.st_uid;
  return 0;
}

int msg_send_owned(const char *name, const char *message, size_t length, bool create,
                   msg_owner_check_fn owner_ok, uint32_t *owner) {
  if (!name || (!message && length)) return EINVAL;
  const std::string path = queue_name(name);
  const int flags = O_WRONLY | O_NONBLOCK | O_CLOEXEC;
  mqd_t fd = mq_open(path.c_str(), flags);
  if (fd == NO_QUEUE && errno == ENOENT && create) {
    fd = create_queue(path, flags);
    if (fd == NO_QUEUE && errno == EEXIST) fd = mq_open(path.c_str(), flags);
  }
  if (fd == NO_QUEUE) return errno;
  uint32_t uid = 0;
  int err = msg_descriptor_owner(fd, &uid);
  if (owner) *owner = uid;
  if (!err && owner_ok && !owner_ok(uid)) err = EPERM;
  if (!err) {
    int rc;
    do {
      rc = mq_send(fd, message ? message : "", length, 0);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) err = errno;
  }
  mq_close(fd);
  return err;
}
