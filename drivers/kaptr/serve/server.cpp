// The driver's end of the device socket.
#include "serve/server.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>

#include "base/byte_cursor.h"
#include "platform/pipe.h"
#include "serve/record_queue.h"

namespace {

server_config config;
server_hooks hooks;
int listener = -1;
int conn = -1;
bool streaming = false;
bool monitor_ready = false;  // the session has sent DEV_READY
bool version_due = false;
uint32_t forms = 0;  // what the session's DEV_INIT asked for
// A host record submitted, waiting for the access record it goes before.
uint8_t pending_host[DEVICE_EVENT_SIZE];
size_t pending_host_len = 0;
std::deque<uint32_t> answers;  // filter answers not yet sent
record_queue queue;
server_counts counts;
bool own_file = false;  // the socket file is ours to remove

// A read pass takes at most this many packets, so a chatty monitor does
// not starve the capture.
constexpr int PACKETS_PER_PASS = 256;

void end_session(const char *why) {
  if (conn < 0) return;
  close(conn);
  conn = -1;
  streaming = false;
  monitor_ready = false;
  version_due = false;
  forms = 0;
  answers.clear();
  if (!config.keep_records) counts.dropped_left += record_queue_clear(&queue);
  logit(config.log, "device: monitor left (%s)", why);
  if (hooks.session_end) hooks.session_end(hooks.context);
}

void set_send_buffer(int fd) {
  int size = SERVER_SEND_BUFFER;
  // SO_SNDBUFFORCE passes net.core.wmem_max but takes CAP_NET_ADMIN.
  if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) != 0)
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
}

void receive();

void accept_monitor() {
  int fd = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) {
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED)
      logit(config.log, "device %s: accept: %s", config.path.c_str(), strerror(errno));
    return;
  }
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    logit(config.log, "device: peer credentials unreadable: %s; disconnected", strerror(errno));
    close(fd);
    ++counts.refused;
    return;
  }
  if (!pipe_account_allowed(config.accounts, cred.uid, cred.gid)) {
    logit(config.log, "device: connection from uid %u refused: not in DeviceAccounts",
          static_cast<unsigned>(cred.uid));
    close(fd);
    ++counts.refused;
    return;
  }
  if (conn >= 0) {
    // The monitor served may have left since the last poll.
    pollfd p{conn, POLLIN | POLLRDHUP, 0};
    if (poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) receive();
  }
  if (conn >= 0) {
    logit(config.log, "device: connection from uid %u refused: a monitor is connected",
          static_cast<unsigned>(cred.uid));
    close(fd);
    ++counts.busy;
    return;
  }
  // Live, a second of records waits in the socket while the monitor is
  // busy. A file is read only as fast as the monitor takes it, and what
  // waits in the socket is gone if the monitor dies: there the records
  // wait in the driver's own queue instead, for the next monitor.
  if (!config.keep_records) set_send_buffer(fd);
  int buffer = 0;
  len = sizeof buffer;
  getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, &len);
  conn = fd;
  ++counts.accepted;
  logit(config.log, "device: monitor connected (uid %u, pid %d), send buffer %d bytes",
        static_cast<unsigned>(cred.uid), static_cast<int>(cred.pid), buffer);
}

// One packet sent, 1; 0 the socket is full; -1 the monitor is gone.
int send_packet(const void *bytes, size_t len) {
  for (;;) {
    ssize_t n = send(conn, bytes, len, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) return 1;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) return 0;
    return -1;
  }
}

uint16_t type_word(const queued_record *rec) {
  return rec->len >= 2 ? static_cast<uint16_t>(rec->bytes[0] | rec->bytes[1] << 8) : 0;
}

// The host record at the queue's front goes out: the session asked for
// host records, and the access record queued with it goes out too (not an
// IPv6 one to a session that did not ask for those).
bool host_goes_out() {
  if (!(forms & DEV_FORM_HOSTS)) return false;
  const queued_record *access = record_queue_at(&queue, 1);
  if (!access || type_word(access) == DEV_HOST_RECORD) return false;
  return (forms & DEV_FORM_IPV6) || !device_word_is_ipv6(type_word(access));
}

// Sends in order: the filter answers, the 'V' record, the queue.
void flush() {
  while (conn >= 0) {
    int r;
    if (!answers.empty()) {
      uint8_t answer[DEVICE_ANSWER_SIZE];
      uint32_t v = answers.front();
      for (int i = 0; i < 4; ++i) answer[i] = static_cast<uint8_t>(v >> (8 * i));
      r = send_packet(answer, sizeof answer);
      if (r == 1) answers.pop_front();
    } else if (!streaming) {
      return;
    } else if (version_due) {
      uint8_t record[DEVICE_EVENT_SIZE];
      size_t len = server_version_record(record, config.version);
      r = send_packet(record, len);
      if (r == 1) {
        version_due = false;
        ++counts.sent;
      }
    } else if (const queued_record *rec = record_queue_front(&queue)) {
      if (!(forms & DEV_FORM_IPV6) && device_word_is_ipv6(type_word(rec))) {
        record_queue_pop(&queue);
        ++counts.ipv6_unasked;
        continue;
      }
      if (type_word(rec) == DEV_HOST_RECORD && !host_goes_out()) {
        record_queue_pop(&queue);
        ++counts.hosts_unasked;
        continue;
      }
      r = send_packet(rec->bytes, rec->len);
      if (r == 1) {
        record_queue_pop(&queue);
        ++counts.sent;
      }
    } else {
      return;
    }
    if (r == 0) return;  // poll says when there is room
    if (r < 0) {
      end_session(strerror(errno));
      return;
    }
  }
}

void on_host_block(const uint8_t *buf, size_t len) {
  device_host_block rec{};
  if (!decode_device_host_block(buf, len, &rec)) {
    ++counts.bad_packets;
    logit(config.log, "device: host block record of %zu bytes ignored", len);
    return;
  }
  if (hooks.host_block) hooks.host_block(&rec, hooks.context);
}

void on_control(const uint8_t *buf, size_t len) {
  uint32_t code = 0, value = 0;
  decode_device_control(buf, len, &code, &value);
  uint32_t answer = 0;
  if (code != DEV_IOCTL_SET_FILTER) {
    logit(config.log, "device: control request 0x%08x refused: unknown", code);
  } else if (value != FILTER_PROMISCUOUS && value != FILTER_NONE) {
    logit(config.log, "device: packet filter 0x%x refused: only 0x20 and 0 are known", value);
  } else if (hooks.filter) {
    answer = hooks.filter(value, hooks.context) ? 1 : 0;
  }
  answers.push_back(answer);
}

void on_command(const uint8_t *buf, size_t len) {
  device_command cmd{};
  decode_device_command(buf, len, &cmd);
  switch (cmd.code) {
    case DEV_INIT:
      if (streaming) break;  // a repeated DEV_INIT changes nothing
      streaming = true;
      version_due = true;
      forms = device_init_forms(&cmd);
      if (hooks.session_start) hooks.session_start(hooks.context);
      break;
    case DEV_LOCAL_ADDRESS:
      if (hooks.local_address) hooks.local_address(cmd.argument, hooks.context);
      break;
    case DEV_QUARTER:
      if (hooks.quarter) hooks.quarter(hooks.context);
      break;
    case DEV_READY:
      monitor_ready = true;
      break;
    case DEV_TICK:
      break;
    default:
      ++counts.bad_packets;
      logit(config.log, "device: unknown command %u", static_cast<unsigned>(cmd.code));
  }
}

// An address record's code (the IPv6 form's without its high byte) is one
// of the four; else it is counted and logged.
bool address_code_known(uint16_t code, uint16_t as_sent) {
  switch (code) {
    case DEV_SITE_BLOCK:
    case DEV_SITE_OPEN:
    case DEV_CLIENT_RESTRICT:
    case DEV_CLIENT_OPEN:
      return true;
    default:
      ++counts.bad_packets;
      logit(config.log, "device: unknown address record %u", static_cast<unsigned>(as_sent));
      return false;
  }
}

void on_address(const uint8_t *buf, size_t len) {
  device_address rec{};
  decode_device_address(buf, len, &rec);
  if (address_code_known(rec.code, rec.code) && hooks.address) hooks.address(&rec, hooks.context);
}

void on_address6(const uint8_t *buf, size_t len) {
  device_address6 rec{};
  decode_device_address6(buf, len, &rec);
  const uint16_t code = device_word_is_ipv6(rec.code) ? rec.code & 0xff : 0;
  if (address_code_known(code, rec.code) && hooks.address6) hooks.address6(&rec, hooks.context);
}

void receive() {
  for (int i = 0; i < PACKETS_PER_PASS && conn >= 0; ++i) {
    // Room for more than any record, so a long packet is seen as such and
    // not taken for a cut one of a known size.
    uint8_t buf[DEVICE_HOST_BLOCK_MAX + 1];
    ssize_t n = recv(conn, buf, sizeof buf, MSG_DONTWAIT | MSG_TRUNC);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      end_session(strerror(errno));
      return;
    }
    // The monitor never sends an empty packet: 0 is its end of the socket.
    if (n == 0) {
      end_session("closed");
      return;
    }
    size_t len = static_cast<size_t>(n);
    // A host block record's length is not fixed: its code tells it apart.
    if (device_is_host_block(buf, len < sizeof buf ? len : sizeof buf)) {
      on_host_block(buf, len);
    } else if (len == DEVICE_CONTROL_SIZE) {
      on_control(buf, len);
    } else if (len == DEVICE_COMMAND_SIZE) {
      on_command(buf, len);
    } else if (len == DEVICE_ADDRESS_SIZE) {
      on_address(buf, len);
    } else if (len == DEVICE_ADDRESS6_SIZE) {
      on_address6(buf, len);
    } else {
      ++counts.bad_packets;
      logit(config.log, "device: packet of %zu bytes ignored", len);
    }
  }
}

// A socket file that a running driver still serves is not stale.
bool served_by_another(const sockaddr_un &sa) {
  int probe = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (probe < 0) return false;
  bool served = connect(probe, reinterpret_cast<const sockaddr *>(&sa), sizeof sa) == 0;
  close(probe);
  return served;
}

}  // namespace

int server_start(const server_config *c, const server_hooks *h) {
  server_stop();
  config = *c;
  hooks = *h;
  counts = server_counts{};
  record_queue_init(&queue, config.queue_records, config.keep_records);

  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (config.path.empty() || config.path.size() >= sizeof sa.sun_path) {
    logit(config.log, "device %s: socket path empty or too long", config.path.c_str());
    return 0;
  }
  std::memcpy(sa.sun_path, config.path.c_str(), config.path.size() + 1);

  struct stat st {};
  if (lstat(config.path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      logit(config.log, "device %s: exists and is not a socket", config.path.c_str());
      return 0;
    }
    if (served_by_another(sa)) {
      logit(config.log, "device %s: another driver serves it", config.path.c_str());
      return 0;
    }
    unlink(config.path.c_str());
  }
  // The runtime folder of a fresh host (systemd makes it for the service).
  size_t slash = config.path.rfind('/');
  if (slash != std::string::npos && slash > 0)
    mkdir(config.path.substr(0, slash).c_str(), 0755);

  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    logit(config.log, "device %s: socket: %s", config.path.c_str(), strerror(errno));
    return 0;
  }
  // Mode 0660 from the start: no moment in which others could connect.
  mode_t old = umask(0117);
  int rc = bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
  int err = errno;
  umask(old);
  if (rc != 0) {
    logit(config.log, "device %s: bind: %s", config.path.c_str(), strerror(err));
    close(fd);
    return 0;
  }
  own_file = true;
  chmod(config.path.c_str(), 0660);
  if (listen(fd, 4) != 0) {
    logit(config.log, "device %s: listen: %s", config.path.c_str(), strerror(errno));
    close(fd);
    unlink(config.path.c_str());
    own_file = false;
    return 0;
  }
  listener = fd;
  return 1;
}

void server_stop() {
  if (conn >= 0) close(conn);
  conn = -1;
  streaming = false;
  monitor_ready = false;
  version_due = false;
  forms = 0;
  answers.clear();
  if (listener >= 0) close(listener);
  listener = -1;
  // Past dropping root the folder may not let us; the next start replaces it.
  if (own_file) unlink(config.path.c_str());
  own_file = false;
  record_queue_clear(&queue);
}

int server_poll_fds(pollfd *fds) {
  int n = 0;
  if (listener >= 0) fds[n++] = pollfd{listener, POLLIN, 0};
  if (conn >= 0) {
    short events = POLLIN;
    if (!answers.empty() || (streaming && (version_due || record_queue_size(&queue))))
      events |= POLLOUT;
    fds[n++] = pollfd{conn, events, 0};
  }
  return n;
}

void server_service(const pollfd *fds, int n) {
  // The connection first: a monitor that left and one that connects right
  // after it are seen in one pass, and the new one must not find the old
  // one still served.
  bool listener_ready = false;
  for (int i = 0; i < n; ++i) {
    if (!fds[i].revents) continue;
    if (fds[i].fd == listener) {
      listener_ready = true;
    } else if (fds[i].fd == conn) {
      // Whatever the monitor sent before it hung up is still read.
      if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) receive();
      if (conn >= 0 && (fds[i].revents & (POLLHUP | POLLERR)) && !(fds[i].revents & POLLIN))
        end_session("hung up");
    }
  }
  if (listener_ready) accept_monitor();
  flush();
}

void server_flush() { flush(); }

int server_submit(const uint8_t *record, size_t len) {
  // A host record waits for its access record, the next one submitted:
  // the two are queued together or not at all.
  if (record && len >= 2 && (record[0] | record[1] << 8) == DEV_HOST_RECORD) {
    pending_host_len = len < sizeof pending_host ? len : sizeof pending_host;
    std::memcpy(pending_host, record, pending_host_len);
    return 1;
  }
  const size_t host_len = pending_host_len;
  pending_host_len = 0;
  if (!config.keep_records && !streaming) {
    ++counts.dropped_idle;
    return 0;
  }
  if (host_len && record_queue_room(&queue) >= 2) record_queue_push(&queue, pending_host, host_len);
  return record_queue_push(&queue, record, len);
}

bool server_connected() { return conn >= 0; }
bool server_streaming() { return conn >= 0 && streaming; }
uint32_t server_forms() { return conn >= 0 && streaming ? forms : 0; }
bool server_monitor_ready() { return conn >= 0 && monitor_ready; }
size_t server_backlog() {
  return record_queue_size(&queue) + answers.size() + (version_due ? 1 : 0);
}
const server_counts *server_statistics() { return &counts; }
uint64_t server_dropped_full() { return queue.dropped; }

size_t server_version_record(uint8_t out[DEVICE_EVENT_SIZE], const char *text) {
  device_event ev{};
  ev.type = 'V';
  ev.status = 21;
  size_t n = text ? strnlen(text, EVENT_TEXT_SIZE - 1) : 0;
  if (n) std::memcpy(ev.text, text, n);
  encode_device_event(out, &ev);
  return EVENT_TEXT_OFFSET + n + 1;
}
