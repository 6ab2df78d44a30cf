#include "support/scripted_driver.h"

#include "base/address_text.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <stdexcept>

namespace {

constexpr uint32_t FILTER_CODE = 0x80000338;
constexpr uint16_t CODE_DEV_INIT = 11;
constexpr size_t HEADER_SIZE = 26;
constexpr size_t RECORD_MAX = 208;

uint16_t le16_at(const std::vector<uint8_t> &b, size_t at) {
  return static_cast<uint16_t>(b[at] | (b[at + 1] << 8));
}

uint32_t le32_at(const std::vector<uint8_t> &b, size_t at) {
  return static_cast<uint32_t>(b[at]) | (static_cast<uint32_t>(b[at + 1]) << 8) |
         (static_cast<uint32_t>(b[at + 2]) << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

void put_le16(std::vector<uint8_t> &b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}

void put_le32(std::vector<uint8_t> &b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void put_ip(std::vector<uint8_t> &b, const std::string &dotted) {
  auto ip = ip_bytes(dotted);
  b.insert(b.end(), ip.begin(), ip.end());
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::array<uint8_t, 6> mac_bytes(const std::string &text) {
  std::array<uint8_t, 6> mac{};
  size_t n = 0;
  int high = -1;
  for (char c : text) {
    int d = hex_digit(c);
    if (d < 0) continue;  // ':' or '-' between pairs
    if (high < 0) {
      high = d;
    } else {
      if (n < mac.size()) mac[n++] = static_cast<uint8_t>(high << 4 | d);
      high = -1;
    }
  }
  return mac;
}

driver_packet_kind classify(const std::vector<uint8_t> &b) {
  switch (b.size()) {
    case 6: return PACKET_COMMAND;
    case 8: return le32_at(b, 0) == FILTER_CODE ? PACKET_FILTER : PACKET_OTHER;
    case 10: return PACKET_ADDRESS;
    case 20: return PACKET_ADDRESS6;
    default: return PACKET_OTHER;
  }
}

std::string dotted(const uint8_t *b) {
  char text[IP_TEXT_SIZE];
  format_ip(text, b);
  return text;
}

// The filter answer goes out before any further record and is never
// dropped for want of room: at shut-down the monitor's side may be full of
// records it has not read, and it discards them while it waits for the
// answer, so room comes. Only the serving thread sends on or closes the
// connection, so no lock is held while waiting. False when waiting is given
// up (give_up() says so, or the connection failed); the serving loop then
// sees why.
bool send_filter_answer(int fd, const uint8_t answer[4], const std::function<bool()> &give_up) {
  for (;;) {
    ssize_t n = send(fd, answer, 4, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n == 4) return true;
    if (n < 0 && errno == EINTR) continue;
    if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return false;
    if (give_up()) return false;
    pollfd p{fd, POLLOUT, 0};
    if (poll(&p, 1, 50) > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL))) return false;
  }
}

}  // namespace

// ---- The serving thread.

scripted_driver::scripted_driver(const std::string &path) : path_(path) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (path.size() >= sizeof sa.sun_path) throw std::runtime_error("driver socket path too long");
  std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);

  listen_fd_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listen_fd_ < 0) throw std::runtime_error("driver socket: " + std::string(strerror(errno)));
  unlink(path.c_str());
  if (bind(listen_fd_, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 ||
      listen(listen_fd_, 4) != 0) {
    std::string err = strerror(errno);
    close(listen_fd_);
    throw std::runtime_error("driver socket " + path + ": " + err);
  }
  if (pipe2(wake_fd_, O_CLOEXEC | O_NONBLOCK) != 0) {
    close(listen_fd_);
    unlink(path.c_str());
    throw std::runtime_error("driver wake pipe failed");
  }
  thread_ = std::thread([this] { serve(); });
}

scripted_driver::~scripted_driver() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  wake();
  if (thread_.joinable()) thread_.join();
  if (conn_fd_ >= 0) close(conn_fd_);
  if (listen_fd_ >= 0) close(listen_fd_);
  close(wake_fd_[0]);
  close(wake_fd_[1]);
  unlink(path_.c_str());
}

void scripted_driver::wake() {
  char c = 1;
  ssize_t r = write(wake_fd_[1], &c, 1);  // a full pipe already wakes the thread
  (void)r;
}

void scripted_driver::serve() {
  for (;;) {
    bool want_out;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stop_) return;
      if (drop_) {
        drop_ = false;
        close_connection_locked();
      }
      want_out = conn_fd_ >= 0 && init_seen_ && !queue_.empty();
    }
    pollfd fds[3] = {{wake_fd_[0], POLLIN, 0}, {listen_fd_, POLLIN, 0}, {conn_fd_, POLLIN, 0}};
    if (want_out) fds[2].events |= POLLOUT;
    int nfds = conn_fd_ >= 0 ? 3 : 2;
    if (poll(fds, static_cast<nfds_t>(nfds), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents) {
      char drain[64];
      while (read(wake_fd_[0], drain, sizeof drain) > 0) {
      }
    }
    if (fds[1].revents & POLLIN) accept_connection();
    if (nfds == 3 && conn_fd_ == fds[2].fd && fds[2].revents) receive_packets();
    send_queued();
  }
}

void scripted_driver::accept_connection() {
  int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0) return;
  std::lock_guard<std::mutex> lock(mu_);
  close_connection_locked();  // a reconnecting monitor replaces the old link
  conn_fd_ = fd;
  ++connections_;
  changed_.notify_all();
}

void scripted_driver::close_connection_locked() {
  if (conn_fd_ >= 0) close(conn_fd_);
  conn_fd_ = -1;
  init_seen_ = false;
  changed_.notify_all();
}

void scripted_driver::receive_packets() {
  for (;;) {
    uint8_t buf[4096];
    ssize_t n = recv(conn_fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {  // the monitor closed the device (it never sends empty packets)
      std::lock_guard<std::mutex> lock(mu_);
      close_connection_locked();
      return;
    }
    driver_packet p;
    p.bytes.assign(buf, buf + n);
    p.kind = classify(p.bytes);
    // The answer is out before the request shows among the packets, so a
    // test that has seen the request knows it was answered.
    bool answered = true;
    if (p.kind == PACKET_FILTER) {
      uint8_t answer[4];
      {
        std::lock_guard<std::mutex> lock(mu_);
        for (int i = 0; i < 4; ++i) answer[i] = static_cast<uint8_t>(filter_answer_ >> (8 * i));
      }
      answered = send_filter_answer(conn_fd_, answer, [this] {
        std::lock_guard<std::mutex> lock(mu_);
        return stop_ || drop_;
      });
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      p.connection = connections_;
      if (p.kind == PACKET_COMMAND && le16_at(p.bytes, 0) == CODE_DEV_INIT) init_seen_ = true;
      packets_.push_back(std::move(p));
      changed_.notify_all();
    }
    if (!answered) return;
  }
}

void scripted_driver::send_queued() {
  std::lock_guard<std::mutex> lock(mu_);
  while (conn_fd_ >= 0 && init_seen_ && !queue_.empty()) {
    const auto &rec = queue_.front();
    ssize_t n = send(conn_fd_, rec.data(), rec.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;  // poll for room
      if (errno == EINTR) continue;
      close_connection_locked();
      return;
    }
    queue_.pop_front();
    ++sent_;
    changed_.notify_all();
  }
}

// ---- Accessors.

void scripted_driver::set_filter_answer(uint32_t answer) {
  std::lock_guard<std::mutex> lock(mu_);
  filter_answer_ = answer;
}

void scripted_driver::queue_record(const std::vector<uint8_t> &record) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    queue_.push_back(record);
  }
  wake();
}

size_t scripted_driver::pending_records() const {
  std::lock_guard<std::mutex> lock(mu_);
  return queue_.size();
}

size_t scripted_driver::sent_records() const {
  std::lock_guard<std::mutex> lock(mu_);
  return sent_;
}

bool scripted_driver::wait_sent(int timeout_ms) const {
  std::unique_lock<std::mutex> lock(mu_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                           [&] { return queue_.empty(); });
}

void scripted_driver::drop_connection() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    drop_ = true;
  }
  wake();
  std::unique_lock<std::mutex> lock(mu_);
  changed_.wait_for(lock, std::chrono::seconds(5), [&] { return !drop_; });
}

bool scripted_driver::connected() const {
  std::lock_guard<std::mutex> lock(mu_);
  return conn_fd_ >= 0;
}

int scripted_driver::connections() const {
  std::lock_guard<std::mutex> lock(mu_);
  return connections_;
}

bool scripted_driver::wait_connected(int timeout_ms) const {
  std::unique_lock<std::mutex> lock(mu_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                           [&] { return conn_fd_ >= 0; });
}

bool scripted_driver::init_seen() const {
  std::lock_guard<std::mutex> lock(mu_);
  return init_seen_;
}

std::vector<driver_packet> scripted_driver::packets() const {
  std::lock_guard<std::mutex> lock(mu_);
  return packets_;
}

size_t scripted_driver::packet_count() const {
  std::lock_guard<std::mutex> lock(mu_);
  return packets_.size();
}

void scripted_driver::clear_packets() {
  std::lock_guard<std::mutex> lock(mu_);
  packets_.clear();
}

bool scripted_driver::wait_packets(size_t n, int timeout_ms) const {
  std::unique_lock<std::mutex> lock(mu_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                           [&] { return packets_.size() >= n; });
}

bool scripted_driver::wait_for(const packet_match &match, int timeout_ms,
                               driver_packet *found) const {
  std::unique_lock<std::mutex> lock(mu_);
  size_t looked = 0;
  bool hit = changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
    for (; looked < packets_.size(); ++looked) {
      if (match(packets_[looked])) {
        if (found) *found = packets_[looked];
        return true;
      }
    }
    return false;
  });
  return hit;
}

// ---- Record builders.

std::vector<uint8_t> make_record(uint16_t type, uint16_t status, const std::string &client_ip,
                                 const std::string &site_ip, const std::string &mac,
                                 uint16_t port, const std::vector<uint8_t> &payload) {
  std::vector<uint8_t> r;
  r.reserve(HEADER_SIZE + payload.size());
  put_le16(r, type);
  put_le16(r, status);
  put_ip(r, client_ip);
  put_ip(r, site_ip);
  r.insert(r.end(), 6, 0);
  auto m = mac_bytes(mac);
  r.insert(r.end(), m.begin(), m.end());
  put_le16(r, port);
  r.insert(r.end(), payload.begin(), payload.end());
  if (r.size() > RECORD_MAX) r.resize(RECORD_MAX);
  return r;
}

std::vector<uint8_t> make_access_record(uint16_t type, uint16_t status,
                                        const std::string &client_ip, const std::string &site_ip,
                                        const std::string &mac, uint16_t port,
                                        const std::string &text) {
  std::vector<uint8_t> payload(text.begin(), text.end());
  payload.push_back(0);
  return make_record(type, status, client_ip, site_ip, mac, port, payload);
}

std::vector<uint8_t> make_socks_record(uint16_t type, const std::string &client_ip,
                                       const std::string &proxy_ip, const std::string &mac,
                                       uint16_t dst_port, const std::string &dst_ip,
                                       const std::string &user_id, const std::string &host) {
  std::vector<uint8_t> p;
  p.push_back(4);  // VN
  p.push_back(1);  // CD: connect
  p.push_back(static_cast<uint8_t>(dst_port >> 8));
  p.push_back(static_cast<uint8_t>(dst_port));
  put_ip(p, dst_ip);
  p.insert(p.end(), user_id.begin(), user_id.end());
  p.push_back(0);
  if (!host.empty()) {
    p.insert(p.end(), host.begin(), host.end());
    p.push_back(0);
  }
  return make_record(type, 0, client_ip, proxy_ip, mac, 1080, p);
}

std::vector<uint8_t> make_charge_record(const std::string &first_ip, const std::string &second_ip,
                                        uint8_t flags, uint8_t application_id, uint16_t port,
                                        uint32_t frames, uint32_t bytes) {
  std::vector<uint8_t> p;
  put_ip(p, first_ip);   // 26-29
  put_ip(p, second_ip);  // 30-33
  p.push_back(0);        // 34
  p.push_back(flags);    // 35
  p.push_back(application_id);  // 36
  p.insert(p.end(), 5, 0);      // 37-41
  put_le16(p, port);            // 42-43
  p.insert(p.end(), 2, 0);      // 44-45
  put_le32(p, frames);          // 46-49
  put_le32(p, bytes);           // 50-53
  return make_record('N', 0, first_ip, second_ip, "000000000000", port, p);
}

namespace {

void put_ip6(std::vector<uint8_t> &b, const std::string &text) {
  uint8_t a[16] = {};
  if (inet_pton(AF_INET6, text.c_str(), a) != 1) std::memset(a, 0, sizeof a);
  b.insert(b.end(), a, a + 16);
}

}  // namespace

std::vector<uint8_t> make_record6(uint16_t letter, uint16_t status, const std::string &client_ip,
                                  const std::string &site_ip, const std::string &mac,
                                  uint16_t port, const std::vector<uint8_t> &payload) {
  std::vector<uint8_t> r;
  put_le16(r, static_cast<uint16_t>(0x0600 | (letter & 0xff)));
  put_le16(r, status);
  put_ip6(r, client_ip);
  put_ip6(r, site_ip);
  auto m = mac_bytes(mac);
  r.insert(r.end(), m.begin(), m.end());
  put_le16(r, port);
  r.insert(r.end(), payload.begin(), payload.end());
  if (r.size() > RECORD_MAX) r.resize(RECORD_MAX);
  return r;
}

std::vector<uint8_t> make_access_record6(uint16_t letter, uint16_t status,
                                         const std::string &client_ip, const std::string &site_ip,
                                         const std::string &mac, uint16_t port,
                                         const std::string &text) {
  std::vector<uint8_t> payload(text.begin(), text.end());
  payload.push_back(0);
  return make_record6(letter, status, client_ip, site_ip, mac, port, payload);
}

std::vector<uint8_t> make_socks_record6(const std::string &client_ip, const std::string &proxy_ip,
                                        const std::string &mac, uint16_t dst_port,
                                        const std::string &dst_ip, const std::string &user_id) {
  std::vector<uint8_t> p;
  p.push_back(4);
  p.push_back(1);
  p.push_back(static_cast<uint8_t>(dst_port >> 8));
  p.push_back(static_cast<uint8_t>(dst_port));
  put_ip(p, dst_ip);
  p.insert(p.end(), user_id.begin(), user_id.end());
  p.push_back(0);
  return make_record6('$', 0, client_ip, proxy_ip, mac, 1080, p);
}

std::vector<uint8_t> make_charge_record6(const std::string &first_ip, const std::string &second_ip,
                                         uint8_t flags, uint8_t application_id, uint16_t port,
                                         uint32_t frames, uint32_t bytes) {
  std::vector<uint8_t> p;
  put_ip6(p, first_ip);         // 44-59
  put_ip6(p, second_ip);        // 60-75
  p.push_back(0);               // 76
  p.push_back(flags);           // 77
  p.push_back(application_id);  // 78
  p.insert(p.end(), 5, 0);      // 79-83
  put_le16(p, port);            // 84-85
  p.insert(p.end(), 2, 0);      // 86-87
  put_le32(p, frames);          // 88-91
  put_le32(p, bytes);           // 92-95
  return make_record6('N', 0, first_ip, second_ip, "000000000000", port, p);
}

std::vector<uint8_t> make_volume_record(const std::array<uint32_t, 14> &counters) {
  std::vector<uint8_t> p;
  for (uint32_t c : counters) put_le32(p, c);
  return make_record('U', 0, "0.0.0.0", "0.0.0.0", "000000000000", 0, p);
}

std::vector<uint8_t> make_radius_record(uint16_t type, const std::string &client_ip,
                                        const std::string &user_name) {
  return make_access_record(type, 0, client_ip, "0.0.0.0", "000000000000", 1812, user_name);
}

std::vector<uint8_t> make_version_record(const std::string &version) {
  return make_access_record('V', 0, "0.0.0.0", "0.0.0.0", "000000000000", 0, version);
}

std::vector<uint8_t> make_host_record(uint16_t source, const std::string &name) {
  std::vector<uint8_t> out = {0x48, 0x00, static_cast<uint8_t>(source), static_cast<uint8_t>(source >> 8)};
  out.insert(out.end(), name.begin(), name.end());
  out.push_back(0);
  while (out.size() < 11) out.push_back(0);
  return out;
}

// ---- Decoders.

bool is_filter_request(const driver_packet &p) { return classify(p.bytes) == PACKET_FILTER; }

uint32_t filter_value(const driver_packet &p) {
  return is_filter_request(p) ? le32_at(p.bytes, 4) : 0xffffffffu;
}

bool is_command(const driver_packet &p) { return p.bytes.size() == 6; }

uint16_t command_code(const driver_packet &p) {
  return is_command(p) ? le16_at(p.bytes, 0) : 0xffff;
}

std::array<uint8_t, 4> command_argument(const driver_packet &p) {
  std::array<uint8_t, 4> a{};
  if (is_command(p)) std::memcpy(a.data(), p.bytes.data() + 2, 4);
  return a;
}

std::string command_argument_ip(const driver_packet &p) { return dotted(command_argument(p).data()); }

bool is_address(const driver_packet &p) { return p.bytes.size() == 10; }

uint16_t address_code(const driver_packet &p) {
  return is_address(p) ? le16_at(p.bytes, 0) : 0xffff;
}

std::array<uint8_t, 6> address_bytes(const driver_packet &p) {
  std::array<uint8_t, 6> a{};
  if (is_address(p)) std::memcpy(a.data(), p.bytes.data() + 2, 6);
  return a;
}

std::string address_ip(const driver_packet &p) { return dotted(address_bytes(p).data()); }

uint16_t address_value(const driver_packet &p) { return is_address(p) ? le16_at(p.bytes, 8) : 0; }

bool is_address6(const driver_packet &p) { return p.bytes.size() == 20; }

uint16_t address6_code(const driver_packet &p) {
  return is_address6(p) ? le16_at(p.bytes, 0) : 0xffff;
}

std::string address6_ip(const driver_packet &p) {
  if (!is_address6(p)) return "";
  char text[INET6_ADDRSTRLEN] = "";
  inet_ntop(AF_INET6, p.bytes.data() + 2, text, sizeof text);
  return text;
}

uint16_t address6_value(const driver_packet &p) { return is_address6(p) ? le16_at(p.bytes, 18) : 0; }

uint32_t init_forms(const driver_packet &p) {
  return command_code(p) == CODE_DEV_INIT ? le32_at(p.bytes, 2) : 0xffffffffu;
}

packet_match is_address6_record(uint16_t code, const std::string &address) {
  return [code, address](const driver_packet &p) {
    return address6_code(p) == (0x0600 | code) && address6_ip(p) == address;
  };
}

packet_match is_command_code(uint16_t code) {
  return [code](const driver_packet &p) { return command_code(p) == code; };
}

packet_match is_address_code(uint16_t code) {
  return [code](const driver_packet &p) { return address_code(p) == code; };
}

packet_match is_filter_with(uint32_t value) {
  return [value](const driver_packet &p) { return is_filter_request(p) && filter_value(p) == value; };
}

std::array<uint8_t, 4> ip_bytes(const std::string &text) {
  std::array<uint8_t, 4> ip{};
  in_addr a{};
  if (inet_pton(AF_INET, text.c_str(), &a) == 1) std::memcpy(ip.data(), &a, 4);
  return ip;
}

std::string hex_bytes(const std::vector<uint8_t> &bytes) {
  std::string s;
  char two[4];
  for (size_t i = 0; i < bytes.size(); ++i) {
    std::snprintf(two, sizeof two, i ? " %02x" : "%02x", bytes[i]);
    s += two;
  }
  return s;
}
