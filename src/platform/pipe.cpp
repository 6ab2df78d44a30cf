// The console pipe as an AF_UNIX SOCK_SEQPACKET socket. A named pipe's
// overlapped requests become entries of a small table: a write is sent as
// soon as the socket takes it, a read waits for its message, and both are
// reported only from pipe_run_completions, the one place where Windows would
// have run their completion routines (an alertable wait on the same thread).
// Everything here runs on the service's one thread, so nothing is locked.
#include "platform/pipe.h"

#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/paths.h"
#include "platform/platform_log.h"

namespace {

constexpr mode_t SOCKET_MODE = 0660;
// Console users must be able to reach the socket inside the folder.
constexpr mode_t FOLDER_MODE = 0755;
// How often a write that found the socket full is tried again in a wait.
constexpr int WRITE_RETRY_MS = 10;
// getpwnam_r and friends want a buffer of a size they do not tell in
// advance; an entry larger than this is not one of ours.
constexpr size_t LOOKUP_BUFFER_MAX = 1 << 20;

struct request {
  bool outstanding = false;
  void *buffer = nullptr;
  size_t size = 0;
  pipe_completion_fn done = nullptr;
  // Writes only: the send has finished (either way) and its result waits
  // for the next wait to be reported.
  bool sent = false;
  int error = 0;
  size_t bytes = 0;
};

struct instance {
  int handle = PIPE_INVALID;
  int listener = -1;
  int console = -1;
  std::string path;
  std::string accounts;  // empty: the default (root and this process's account)
  // The socket file this instance made: close removes that one only, not
  // one that another process has put in its place since.
  dev_t file_dev = 0;
  ino_t file_ino = 0;
  int last_accept_error = 0;  // logged once, until it changes
  request read;
  request write;
};

instance the_pipe;
int last_handle = 0;

// A stale handle (of an instance closed since) must not reach a newer one.
instance *lookup(int pipe) {
  if (pipe == PIPE_INVALID || the_pipe.handle != pipe) return nullptr;
  return &the_pipe;
}

bool make_folder(const std::string &path) {
  if (mkdir(path.c_str(), FOLDER_MODE) == 0) {
    chmod(path.c_str(), FOLDER_MODE);  // whatever the umask
    return true;
  }
  return errno == EEXIST;
}

// ---- accounts ----

bool is_number(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::vector<std::string> account_entries(const char *accounts) {
  std::vector<std::string> out;
  std::string_view rest = accounts ? accounts : "";
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    std::string_view entry = trimmed(rest.substr(0, comma));
    if (!entry.empty()) out.emplace_back(entry);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

// Runs one of the reentrant lookups, growing buf while it says ERANGE; the
// entry's strings point into buf. True when the entry was found.
template <typename Entry, typename Lookup>
bool lookup_entry(Entry &entry, std::vector<char> &buf, Lookup call) {
  long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  buf.resize(hint > 0 ? static_cast<size_t>(hint) : 1024);
  for (;;) {
    Entry *found = nullptr;
    int rc = call(&entry, buf.data(), buf.size(), &found);
    if (rc == 0) return found != nullptr;
    if (rc != ERANGE || buf.size() >= LOOKUP_BUFFER_MAX) return false;
    buf.resize(buf.size() * 2);
  }
}

bool user_uid(const std::string &name, uid_t &uid) {
  passwd pw{};
  std::vector<char> buf;
  if (!lookup_entry(pw, buf, [&](passwd *e, char *b, size_t n, passwd **r) {
        return getpwnam_r(name.c_str(), e, b, n, r);
      }))
    return false;
  uid = pw.pw_uid;
  return true;
}

bool group_gid(const std::string &name, gid_t &gid) {
  group gr{};
  std::vector<char> buf;
  if (!lookup_entry(gr, buf, [&](group *e, char *b, size_t n, group **r) {
        return getgrnam_r(name.c_str(), e, b, n, r);
      }))
    return false;
  gid = gr.gr_gid;
  return true;
}

// Supplementary membership as the group database has it for uid's user;
// the peer's own process may hold other groups, but those are not named.
bool user_in_group(uid_t uid, gid_t gid) {
  passwd pw{};
  std::vector<char> buf;
  if (!lookup_entry(pw, buf, [&](passwd *e, char *b, size_t n, passwd **r) {
        return getpwuid_r(uid, e, b, n, r);
      }))
    return false;
  std::vector<gid_t> groups(32);
  for (int tries = 0; tries < 8; ++tries) {
    int count = static_cast<int>(groups.size());
    if (getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &count) >= 0) {
      for (int i = 0; i < count; ++i)
        if (groups[static_cast<size_t>(i)] == gid) return true;
      return false;
    }
    // count now says how many there are (glibc); grow at least twofold
    // where it does not.
    groups.resize(count > static_cast<int>(groups.size()) ? static_cast<size_t>(count)
                                                          : groups.size() * 2);
  }
  return false;
}

// ---- requests ----

// A SEQPACKET recv of 0 is an empty message or the end of the connection;
// it is the end when the console has shut its side.
bool peer_gone(int fd) {
  pollfd p{fd, POLLRDHUP, 0};
  return poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
}

// One recv without waiting. False: no message yet. True: the read is over,
// with its result in error and bytes.
bool try_receive(int fd, const request &r, int &error, size_t &bytes) {
  for (;;) {
    // Without MSG_TRUNC a longer message is cut to size and its rest is
    // dropped by the kernel: it never shows up as a message of its own.
    ssize_t n = recv(fd, r.buffer, r.size, MSG_DONTWAIT);
    if (n > 0) {
      error = 0;
      bytes = static_cast<size_t>(n);
      return true;
    }
    if (n == 0) {
      error = peer_gone(fd) ? ECONNRESET : 0;
      bytes = 0;
      return true;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
    error = errno;
    bytes = 0;
    return true;
  }
}

// One send without waiting; a full socket leaves the write outstanding.
void try_send(int fd, request &w) {
  for (;;) {
    ssize_t n = send(fd, w.buffer, w.size, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) {
      w.sent = true;
      w.error = 0;
      w.bytes = static_cast<size_t>(n);
      return;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return;
    w.sent = true;
    w.error = errno;
    w.bytes = 0;
    return;
  }
}

// Takes the request out of the table before its routine runs: the routine
// may ask for the next one, wait again (nested) or close the pipe.
void complete(request &slot, int error, size_t bytes) {
  request r = slot;
  slot = request{};
  if (r.done) r.done(error, bytes, r.buffer);
}

// Runs what is ready after a poll with these results. A routine may have
// replaced or closed the instance, so each step checks it again.
bool run_ready(int handle, short revents) {
  bool ran = false;
  constexpr short ENDED = POLLHUP | POLLERR | POLLNVAL;
  if (the_pipe.handle == handle && the_pipe.read.outstanding && (revents & (POLLIN | ENDED))) {
    int error = 0;
    size_t bytes = 0;
    if (try_receive(the_pipe.console, the_pipe.read, error, bytes)) {
      complete(the_pipe.read, error, bytes);
      ran = true;
    }
  }
  if (the_pipe.handle == handle && the_pipe.write.outstanding) {
    request &w = the_pipe.write;
    if (!w.sent && (revents & (POLLOUT | ENDED))) try_send(the_pipe.console, w);
    if (w.sent) {
      complete(w, w.error, w.bytes);
      ran = true;
    }
  }
  return ran;
}

int ms_until(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline -
                                                           std::chrono::steady_clock::now());
  if (left.count() <= 0) return 0;
  return left.count() > INT_MAX ? INT_MAX : static_cast<int>(left.count());
}

}  // namespace

int pipe_create(const char *name, const char *accounts) {
  if (!name || !*name) {
    platform_log("console pipe: no name");
    return PIPE_INVALID;
  }
  std::string path = pipe_path(name);
  if (the_pipe.handle != PIPE_INVALID) {
    platform_log("console pipe %s: an instance is already open", path.c_str());
    return PIPE_INVALID;
  }
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (path.size() >= sizeof sa.sun_path) {
    platform_log("console pipe %s: socket path too long", path.c_str());
    return PIPE_INVALID;
  }
  std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);

  const std::string folder = runtime_dir() + "/pipe";
  if (!make_folder(runtime_dir()) || !make_folder(folder)) {
    platform_log("console pipe %s: cannot make its folder: %s", path.c_str(), strerror(errno));
    return PIPE_INVALID;
  }
  // A socket file left by an earlier run refuses the bind; anything else
  // at that path is not ours to remove, and the bind says so.
  struct stat st;
  if (lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) unlink(path.c_str());

  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    platform_log("console pipe %s: socket: %s", path.c_str(), strerror(errno));
    return PIPE_INVALID;
  }
  if (bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
    platform_log("console pipe %s: bind: %s", path.c_str(), strerror(errno));
    close(fd);
    return PIPE_INVALID;
  }
  // The mode is set before listen, so nobody connects while the file still
  // has the umask's mode.
  const char *failed = nullptr;
  if (chmod(path.c_str(), SOCKET_MODE) != 0)
    failed = "chmod";
  else if (lstat(path.c_str(), &st) != 0)
    failed = "stat";
  else if (listen(fd, 1) != 0)
    failed = "listen";
  if (failed) {
    platform_log("console pipe %s: %s: %s", path.c_str(), failed, strerror(errno));
    close(fd);
    unlink(path.c_str());
    return PIPE_INVALID;
  }

  the_pipe = instance{};
  last_handle = last_handle == INT_MAX ? 1 : last_handle + 1;
  the_pipe.handle = last_handle;
  the_pipe.listener = fd;
  the_pipe.path = path;
  the_pipe.accounts = accounts ? accounts : "";
  the_pipe.file_dev = st.st_dev;
  the_pipe.file_ino = st.st_ino;
  return the_pipe.handle;
}

int pipe_connect_poll(int pipe) {
  instance *p = lookup(pipe);
  if (!p) return 0;
  if (p->console >= 0) return 1;
  if (p->listener < 0) return 0;
  int fd;
  do {
    fd = accept4(p->listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    // No console yet, or one that gave up before it was taken: try again
    // at the next poll. Anything else is logged once, not at every step.
    int err = errno;
    if (err != EAGAIN && err != EWOULDBLOCK && err != ECONNABORTED &&
        err != p->last_accept_error) {
      p->last_accept_error = err;
      platform_log("console pipe %s: accept: %s", p->path.c_str(), strerror(err));
    }
    return 0;
  }
  p->last_accept_error = 0;

  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    platform_log("console pipe %s: peer credentials: %s; connection refused", p->path.c_str(),
                 strerror(errno));
    close(fd);
    return 0;
  }
  if (!pipe_account_allowed(p->accounts.c_str(), cred.uid, cred.gid)) {
    platform_log("console pipe %s: connection from uid %u refused: not a console account",
                 p->path.c_str(), static_cast<unsigned>(cred.uid));
    close(fd);
    return 0;
  }
  // One console at a time: without a listening socket a second one's
  // connect is refused, as a busy pipe instance refuses it. A connection
  // still waiting to be accepted is reset by the close, which to its
  // console looks like a refusal of its account; the console tells the
  // two apart by whether the pipe still listens (it does after a refusal).
  close(p->listener);
  p->listener = -1;
  p->console = fd;
  return 1;
}

int pipe_read_ex(int pipe, void *buffer, size_t size, pipe_completion_fn done) {
  instance *p = lookup(pipe);
  if (!p || p->console < 0 || p->read.outstanding || (!buffer && size)) return 0;
  p->read = request{};
  p->read.outstanding = true;
  p->read.buffer = buffer;
  p->read.size = size;
  p->read.done = done;
  return 1;
}

int pipe_write_ex(int pipe, const void *buffer, size_t len, pipe_completion_fn done) {
  instance *p = lookup(pipe);
  if (!p || p->console < 0 || p->write.outstanding || (!buffer && len)) return 0;
  p->write = request{};
  p->write.outstanding = true;
  p->write.buffer = const_cast<void *>(buffer);  // handed back as the routine's buffer
  p->write.size = len;
  p->write.done = done;
  // Sent now when the socket has room, so the console sees it without
  // waiting for the next wait; only its completion waits for that.
  try_send(p->console, p->write);
  return 1;
}

void pipe_close(int pipe) {
  instance *p = lookup(pipe);
  if (!p) return;
  if (p->console >= 0) close(p->console);
  if (p->listener >= 0) close(p->listener);
  struct stat st;
  if (lstat(p->path.c_str(), &st) == 0 && st.st_dev == p->file_dev && st.st_ino == p->file_ino)
    unlink(p->path.c_str());
  *p = instance{};
}

int pipe_run_completions(int ms) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(ms > 0 ? ms : 0);
  for (;;) {
    const int handle = the_pipe.handle;
    // A write waiting for room is tried on every round, not only on
    // POLLOUT: a SEQPACKET socket reports POLLOUT only once most of its send
    // buffer is free again, while the message may fit long before that.
    bool write_waits = false;
    if (handle != PIPE_INVALID && the_pipe.write.outstanding && !the_pipe.write.sent) {
      try_send(the_pipe.console, the_pipe.write);
      write_waits = !the_pipe.write.sent;
    }
    pollfd p{the_pipe.console, 0, 0};
    bool write_done = false;
    if (handle != PIPE_INVALID && the_pipe.console >= 0) {
      if (the_pipe.read.outstanding) p.events |= POLLIN;
      if (the_pipe.write.outstanding) {
        if (the_pipe.write.sent)
          write_done = true;
        else
          p.events |= POLLOUT;
      }
    }
    // With nothing to watch this is a plain sleep; EINTR ends neither
    // kind of wait early, as the deadline stays where it was.
    int timeout = write_done ? 0 : ms_until(deadline);
    if (write_waits && timeout > WRITE_RETRY_MS) timeout = WRITE_RETRY_MS;
    int r = p.events ? poll(&p, 1, timeout) : poll(nullptr, 0, timeout);
    if (r < 0 && errno != EINTR) {
      platform_log("console pipe: poll: %s", strerror(errno));
      std::this_thread::sleep_for(std::chrono::milliseconds(ms_until(deadline)));
      return 0;
    }
    if (r <= 0) p.revents = 0;
    if ((p.revents || write_done) && run_ready(handle, p.revents)) return 1;
    if (ms_until(deadline) == 0) return 0;
  }
}

int pipe_account_allowed(const char *accounts, uint32_t uid, uint32_t gid) {
  std::vector<std::string> entries = account_entries(accounts);
  if (entries.empty()) return uid == 0 || uid == geteuid();
  for (const std::string &entry : entries) {
    if (entry[0] == '@') {
      std::string name = entry.substr(1);
      gid_t want = 0;
      // A number is not a name: "@0" does not mean gid 0.
      if (is_number(name) || !group_gid(name, want)) continue;
      if (gid == want || user_in_group(uid, want)) return 1;
    } else {
      uid_t want = 0;
      if (is_number(entry) || !user_uid(entry, want)) continue;
      if (uid == want) return 1;
    }
  }
  return 0;
}
