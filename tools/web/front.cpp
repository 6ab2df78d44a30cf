// The front: one poll loop owns every connection while it waits for a
// request, so a slow or idle client costs a descriptor and at most one
// request's bytes, never a server thread. Limits are checked as the bytes
// arrive (nothing is buffered past them), and a request's time is counted
// for the whole request, not per read.
#include "front.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

#include "base/ip_address.h"

namespace {

// A socket address's text: dotted for IPv4 (as inet_ntop writes it), the
// one address kind's text for IPv6.
std::string address_text(const sockaddr_storage &a, int *port) {
  if (a.ss_family == AF_INET6) {
    const auto &a6 = reinterpret_cast<const sockaddr_in6 &>(a);
    ip_address ip{};
    std::memcpy(ip.bytes, &a6.sin6_addr, 16);
    char text[IP_ADDRESS_TEXT_SIZE];
    format_ip_address(text, ip);
    *port = ntohs(a6.sin6_port);
    return text;
  }
  const auto &a4 = reinterpret_cast<const sockaddr_in &>(a);
  char text[INET_ADDRSTRLEN] = "";
  if (a.ss_family == AF_INET) inet_ntop(AF_INET, &a4.sin_addr, text, sizeof text);
  *port = a.ss_family == AF_INET ? ntohs(a4.sin_port) : 0;
  return text;
}

int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool iequals(const std::string &a, const char *b) {
  const size_t n = std::strlen(b);
  if (a.size() != n) return false;
  for (size_t i = 0; i < n; ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

std::string trimmed(const std::string &s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r')) --e;
  return s.substr(b, e - b);
}

// A request held in memory for cpp-httplib to read, and the connection
// to write its answer to. The socket is non-blocking: a write waits for
// room at most write_ms at a time.
class held_stream : public httplib::Stream {
 public:
  held_stream(int fd, const std::string &source, int port, std::string &&bytes, int write_ms)
      : fd_(fd), source_(source), port_(port), bytes_(std::move(bytes)), write_ms_(write_ms) {}

  bool is_readable() const override { return at_ < bytes_.size(); }
  bool is_writable() const override { return wait_writable(); }
  ssize_t read(char *ptr, size_t size) override {
    const size_t n = std::min(size, bytes_.size() - at_);
    std::memcpy(ptr, bytes_.data() + at_, n);
    at_ += n;
    return static_cast<ssize_t>(n);
  }
  ssize_t write(const char *ptr, size_t size) override {
    size_t done = 0;
    while (done < size) {
      const ssize_t n = ::send(fd_, ptr + done, size - done, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        done += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && wait_writable()) continue;
      failed_ = true;
      return -1;
    }
    return static_cast<ssize_t>(size);
  }
  void get_remote_ip_and_port(std::string &ip, int &port) const override {
    ip = source_;
    port = port_;
  }
  void get_local_ip_and_port(std::string &ip, int &port) const override {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    if (getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len) != 0) a.ss_family = AF_UNSPEC;
    ip = address_text(a, &port);
  }
  socket_t socket() const override { return fd_; }
  bool failed() const { return failed_; }

 private:
  bool wait_writable() const {
    pollfd p{fd_, POLLOUT, 0};
    for (;;) {
      const int r = poll(&p, 1, write_ms_);
      if (r < 0 && errno == EINTR) continue;
      return r > 0 && (p.revents & POLLOUT) && !(p.revents & (POLLERR | POLLHUP | POLLNVAL));
    }
  }

  int fd_;
  std::string source_;
  int port_;
  std::string bytes_;
  size_t at_ = 0;
  int write_ms_;
  bool failed_ = false;
};

// A small answer the front gives itself, when the request never reaches
// cpp-httplib (too large, too slow, unreadable, no room). Sent without
// waiting: it fits in any socket's buffer.
void say(int fd, int status, const char *reason, const char *text) {
  const std::string body = std::string(text) + "\n";
  const std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason +
                           "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
                           std::to_string(body.size()) +
                           "\r\nConnection: close\r\nCache-Control: no-store\r\n"
                           "X-Content-Type-Options: nosniff\r\n\r\n";
  const std::string all = head + body;
  (void)!::send(fd, all.data(), all.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

}  // namespace

// Everything the loop thread owns; server threads touch only the
// finished queue (under its lock) and the connection they were given.
struct web_front::loop {
  enum class state { waiting, busy, lingering };
  struct conn {
    int fd = -1;
    std::string source;
    int port = 0;
    state st = state::waiting;
    std::string buf;     // received, not yet handed on
    size_t scanned = 0;  // bytes of buf looked at for the head's end
    size_t lines = 0;
    size_t head_len = 0;  // 0 until the head is whole
    size_t body_len = 0;
    bool body_refused = false;  // Content-Length over the limit
    bool started = false;       // a byte of this request has come
    int64_t deadline = 0;
    uint64_t since = 0;  // when it began waiting, in turns: the oldest goes first
    size_t served = 0;
    size_t lingered = 0;
  };
  struct finished {
    int fd;
    bool keep;
  };

  web_front &f;
  httplib::ThreadPool pool;
  std::map<int, conn> conns;
  std::map<std::string, size_t> per_source;
  std::mutex done_mu;
  std::deque<finished> done;
  uint64_t turn = 0;

  explicit loop(web_front &front) : f(front), pool(front.limits.threads) {}

  void wake() {
    const uint64_t one = 1;
    (void)!::write(f.wake_fd_, &one, sizeof one);
  }

  void drop(std::map<int, conn>::iterator it) {
    ::close(it->first);
    auto s = per_source.find(it->second.source);
    if (s != per_source.end() && --s->second == 0) per_source.erase(s);
    conns.erase(it);
  }

  // Stops reading requests: the answer's end goes out, and what the
  // client still sends is read and dropped for a while, so that closing
  // with unread bytes does not reset the connection under the answer.
  void linger(conn &c, int64_t now) {
    ::shutdown(c.fd, SHUT_WR);
    c.st = state::lingering;
    c.deadline = now + f.limits.linger_ms;
    c.buf.clear();
    c.buf.shrink_to_fit();
  }

  void refuse(conn &c, int status, const char *reason, const char *text, int64_t now) {
    say(c.fd, status, reason, text);
    linger(c, now);
  }

  // Makes room for a new connection of source: the oldest connection
  // that waits (no request in a server thread) is closed, of the same
  // source when it has its share. One whose request has come but is not
  // read yet is spared: under a storm of new connections it would
  // otherwise be the oldest before its turn to be read. false when every
  // one is busy.
  bool make_room(const std::string &source) {
    auto s = per_source.find(source);
    const bool source_full = s != per_source.end() && s->second >= f.limits.per_source;
    const bool all_full = conns.size() >= f.limits.connections;
    if (!source_full && !all_full) return true;
    auto victim = conns.end();
    auto rank = [](const conn &c) { return c.st == state::lingering ? 0 : 1; };
    for (auto it = conns.begin(); it != conns.end(); ++it) {
      const conn &c = it->second;
      if (c.st == state::busy || (source_full && c.source != source)) continue;
      if (victim != conns.end() &&
          (rank(c) > rank(victim->second) ||
           (rank(c) == rank(victim->second) && c.since > victim->second.since)))
        continue;
      int pending = 0;
      if (c.st == state::waiting && c.buf.empty() && ioctl(c.fd, FIONREAD, &pending) == 0 &&
          pending > 0)
        continue;
      victim = it;
    }
    if (victim == conns.end()) return false;
    if (victim->second.st == state::waiting) ++f.counts.evicted;
    drop(victim);
    return true;
  }

  void accept_all(int64_t now) {
    for (;;) {
      sockaddr_storage a{};
      socklen_t len = sizeof a;
      const int fd = accept4(f.listen_fd_, reinterpret_cast<sockaddr *>(&a), &len,
                             SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;  // EAGAIN, or out of descriptors: the backlog keeps the rest
      }
      int source_port = 0;
      const std::string source = address_text(a, &source_port);
      if (!make_room(source)) {
        ++f.counts.refused;
        say(fd, 503, "Service Unavailable", "The server is busy; try again in a moment.");
        ::close(fd);
        continue;
      }
      ++f.counts.accepted;
      const int yes = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
      conn &c = conns[fd];
      c.fd = fd;
      c.source = source;
      c.port = source_port;
      c.since = ++turn;
      c.deadline = now + f.limits.request_ms;
      c.started = true;  // a new connection's request time runs from now
      ++per_source[source];
    }
  }

  // Looks at what has come of the request: the head's end, its limits,
  // and once whole, its body's length. Returns false when the request
  // was refused (the connection then lingers).
  bool scan(conn &c, int64_t now) {
    const front_limits &l = f.limits;
    // Blank lines before a request are left over from the last one.
    if (c.head_len == 0 && c.lines == 0) {
      size_t skip = 0;
      while (skip < c.buf.size() && (c.buf[skip] == '\r' || c.buf[skip] == '\n')) ++skip;
      if (skip) c.buf.erase(0, skip);
    }
    while (c.head_len == 0) {
      const size_t nl = c.buf.find('\n', c.scanned);
      if (nl == std::string::npos) {
        if (c.lines == 0 && c.buf.size() > l.request_line_bytes) {
          ++f.counts.too_large;
          refuse(c, 414, "URI Too Long", "The request line is longer than 8 KB.", now);
          return false;
        }
        if (c.buf.size() > l.head_bytes) {
          ++f.counts.too_large;
          refuse(c, 431, "Request Header Fields Too Large",
                 "The request's headers are longer than 64 KB.", now);
          return false;
        }
        c.scanned = c.buf.size();
        return true;
      }
      const size_t line_start = c.scanned;
      const size_t line_len = nl - line_start;  // without the LF
      c.scanned = nl + 1;
      if (c.lines == 0 && line_len > l.request_line_bytes) {
        ++f.counts.too_large;
        refuse(c, 414, "URI Too Long", "The request line is longer than 8 KB.", now);
        return false;
      }
      if (c.scanned > l.head_bytes) {
        ++f.counts.too_large;
        refuse(c, 431, "Request Header Fields Too Large",
               "The request's headers are longer than 64 KB.", now);
        return false;
      }
      if (c.lines > 0 && (line_len == 0 || (line_len == 1 && c.buf[line_start] == '\r'))) {
        c.head_len = c.scanned;
        break;
      }
      if (++c.lines > l.head_lines) {
        ++f.counts.too_large;
        refuse(c, 431, "Request Header Fields Too Large",
               "The request has more than 100 header lines.", now);
        return false;
      }
    }
    return read_framing(c, now);
  }

  // Content-Length and Transfer-Encoding of a whole head.
  bool read_framing(conn &c, int64_t now) {
    size_t at = c.buf.find('\n') + 1;  // past the request line
    bool have_length = false;
    unsigned long long length = 0;
    while (at < c.head_len) {
      const size_t nl = c.buf.find('\n', at);
      const std::string line = c.buf.substr(at, nl - at);
      at = nl + 1;
      const size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      const std::string name = line.substr(0, colon);
      const std::string value = trimmed(line.substr(colon + 1));
      if (iequals(name, "Transfer-Encoding")) {
        refuse(c, 501, "Not Implemented",
               "A request's body must come with a Content-Length, not a transfer coding.", now);
        return false;
      }
      if (!iequals(name, "Content-Length")) continue;
      unsigned long long v = 0;
      bool ok = !value.empty() && value.size() <= 18;
      for (char ch : value) ok = ok && ch >= '0' && ch <= '9';
      if (ok) v = std::stoull(value);
      if (!ok || (have_length && v != length)) {
        refuse(c, 400, "Bad Request", "The request's Content-Length is not one number.", now);
        return false;
      }
      have_length = true;
      length = v;
    }
    if (length > f.limits.body_bytes) {
      // cpp-httplib answers it (413, the usual page) from the head alone.
      ++f.counts.too_large;
      c.body_refused = true;
      c.body_len = 0;
    } else {
      c.body_len = static_cast<size_t>(length);
    }
    return true;
  }

  void hand_on(conn &c) {
    const size_t end = c.head_len + c.body_len;
    std::string request = c.buf.substr(0, end);
    c.buf.erase(0, end);
    const bool close_after = c.body_refused || ++c.served >= f.limits.requests_per_connection ||
                             f.halting_.load();
    c.scanned = c.lines = c.head_len = c.body_len = 0;
    c.body_refused = false;
    c.started = false;
    c.st = state::busy;
    const int fd = c.fd;
    const std::string source = c.source;
    const int port = c.port;
    pool.enqueue([this, fd, source, port, close_after, request = std::move(request)]() mutable {
      const bool keep = f.answer(fd, source, port, std::move(request), close_after);
      {
        std::lock_guard<std::mutex> lock(done_mu);
        done.push_back({fd, keep});
      }
      wake();
    });
  }

  // Reads what the client sent (a lingering one: drops it). Never more
  // than the current request may still take.
  void readable(std::map<int, conn>::iterator it, int64_t now) {
    conn &c = it->second;
    char chunk[16 * 1024];
    if (c.st == state::lingering) {
      const ssize_t n = ::recv(c.fd, chunk, sizeof chunk, 0);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        drop(it);
        return;
      }
      if (n > 0) c.lingered += static_cast<size_t>(n);
      if (c.lingered > 16 * f.limits.head_bytes) drop(it);
      return;
    }
    size_t room = sizeof chunk;
    if (c.head_len) room = std::min(room, c.head_len + c.body_len - c.buf.size());
    if (room == 0) return;
    const ssize_t n = ::recv(c.fd, chunk, room, 0);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
      drop(it);
      return;
    }
    if (n < 0) return;
    if (!c.started) {
      c.started = true;
      c.deadline = now + f.limits.request_ms;
    }
    c.buf.append(chunk, static_cast<size_t>(n));
    advance(c, now);
  }

  // Hands the request on once it is whole.
  void advance(conn &c, int64_t now) {
    if (c.buf.empty() && c.head_len == 0) return;
    if (c.head_len == 0 && !scan(c, now)) return;
    if (c.head_len && c.buf.size() >= c.head_len + c.body_len) hand_on(c);
  }

  void take_finished(int64_t now) {
    uint64_t n;
    (void)!::read(f.wake_fd_, &n, sizeof n);
    std::deque<finished> list;
    {
      std::lock_guard<std::mutex> lock(done_mu);
      list.swap(done);
    }
    for (const finished &d : list) {
      auto it = conns.find(d.fd);
      if (it == conns.end()) continue;
      conn &c = it->second;
      if (!d.keep || f.halting_.load()) {
        linger(c, now);
        continue;
      }
      c.st = state::waiting;
      c.since = ++turn;
      c.deadline = now + f.limits.idle_ms;
      if (!c.buf.empty()) {  // the next request came with the last one
        c.started = true;
        c.deadline = now + f.limits.request_ms;
        advance(c, now);
      }
    }
  }

  void expire(int64_t now) {
    for (auto it = conns.begin(); it != conns.end();) {
      auto next = std::next(it);
      conn &c = it->second;
      if (c.st != state::busy && c.deadline <= now) {
        if (c.st == state::waiting && c.started) {
          ++f.counts.timed_out;
          say(c.fd, 408, "Request Timeout", "The request took longer than 10 seconds.");
        }
        drop(it);
      }
      it = next;
    }
  }

  bool run() {
    std::vector<pollfd> fds;
    while (!f.halting_.load()) {
      int64_t now = now_ms();
      int64_t next = now + 1000;
      fds.clear();
      fds.push_back({f.listen_fd_, POLLIN, 0});
      fds.push_back({f.wake_fd_, POLLIN, 0});
      for (auto &[fd, c] : conns) {
        if (c.st == state::busy) continue;
        // A whole request waiting for its thread reads no further.
        const bool full = c.head_len && c.buf.size() >= c.head_len + c.body_len;
        fds.push_back({fd, static_cast<short>(full ? 0 : POLLIN), 0});
        next = std::min(next, c.deadline);
      }
      const int r = poll(fds.data(), fds.size(), static_cast<int>(std::max<int64_t>(0, next - now)));
      if (r < 0 && errno != EINTR) return false;
      now = now_ms();
      if (r > 0) {
        if (fds[1].revents & POLLIN) take_finished(now);
        for (size_t i = 2; i < fds.size(); ++i) {
          if (!fds[i].revents) continue;
          auto it = conns.find(fds[i].fd);
          if (it == conns.end() || it->second.st == state::busy) continue;
          if (fds[i].revents & (POLLERR | POLLNVAL)) {
            drop(it);
            continue;
          }
          readable(it, now);
        }
        if (fds[0].revents & POLLIN) accept_all(now);
      }
      expire(now);
    }
    return true;
  }

  // Ends: the listener closed, the live feeds told to end (cpp-httplib
  // asks whether its listening socket is gone), the threads joined.
  void finish() {
    f.svr_sock_ = INVALID_SOCKET;
    ::close(f.listen_fd_);
    f.listen_fd_ = -1;
    for (auto it = conns.begin(); it != conns.end();) {
      auto next = std::next(it);
      if (it->second.st != state::busy) drop(it);
      it = next;
    }
    pool.shutdown();
    for (auto &[fd, c] : conns) ::close(fd);
    conns.clear();
  }
};

web_front::web_front() { wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC); }

web_front::~web_front() {
  if (listen_fd_ >= 0) ::close(listen_fd_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

bool web_front::open_listener(const std::string &host, int port) {
  sockaddr_storage a{};
  socklen_t len = 0;
  const bool v6 = host.find(':') != std::string::npos;
  if (v6) {
    auto &a6 = reinterpret_cast<sockaddr_in6 &>(a);
    a6.sin6_family = AF_INET6;
    a6.sin6_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET6, host.c_str(), &a6.sin6_addr) != 1) {
      errno = EINVAL;
      return false;
    }
    len = sizeof a6;
  } else {
    auto &a4 = reinterpret_cast<sockaddr_in &>(a);
    a4.sin_family = AF_INET;
    a4.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, host.c_str(), &a4.sin_addr) != 1) {
      errno = EINVAL;
      return false;
    }
    len = sizeof a4;
  }
  const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // SO_REUSEADDR lets a restart bind while old connections linger in
  // TIME_WAIT; on Linux it never lets two listeners share a port.
  const int yes = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  // An IPv6 listener takes IPv6 clients only ("[::]" is not also
  // 0.0.0.0), whatever the host's bindv6only says.
  if (v6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &yes, sizeof yes);
  if (::bind(fd, reinterpret_cast<sockaddr *>(&a), len) != 0 || ::listen(fd, 128) != 0) {
    const int e = errno;
    ::close(fd);
    errno = e;
    return false;
  }
  listen_fd_ = fd;
  svr_sock_ = fd;
  return true;
}

bool web_front::serve() {
  if (listen_fd_ < 0 || wake_fd_ < 0) return false;
  // What cpp-httplib's Keep-Alive header tells the client.
  set_keep_alive_timeout(limits.idle_ms / 1000);
  set_keep_alive_max_count(limits.requests_per_connection);
  loop l(*this);
  const bool ok = l.run();
  l.finish();
  return ok;
}

void web_front::halt() {
  halting_ = true;
  const uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
}

bool web_front::answer(int fd, const std::string &source, int port, std::string &&request,
                       bool close_after) {
  held_stream s(fd, source, port, std::move(request), limits.write_ms);
  bool closed = false;
  // Ranges are not served: every answer is whole, however many a
  // request asks for.
  const bool ok = process_request(s, close_after, closed, [](httplib::Request &req) {
    req.ranges.clear();
    req.headers.erase("Range");
  });
  return ok && !closed && !close_after && !s.failed();
}
