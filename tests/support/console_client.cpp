#include "support/console_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

console_client::~console_client() { close_link(); }

bool console_client::connect_to(const std::string &runtime_dir) {
  close_link();
  const std::string path = runtime_dir + "/pipe/KWAM40";
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
    close_link();
    return false;
  }
  return true;
}

bool console_client::connect_within(const std::string &runtime_dir, int timeout_ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!connect_to(runtime_dir)) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

void console_client::close_link() {
  if (fd >= 0) close(fd);
  fd = -1;
}

bool console_client::send_message(const std::vector<uint8_t> &bytes) const {
  return fd >= 0 && send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
                        static_cast<ssize_t>(bytes.size());
}

bool console_client::send_text(char type, const std::string &text) const {
  std::vector<uint8_t> bytes{static_cast<uint8_t>(type)};
  bytes.insert(bytes.end(), text.begin(), text.end());
  return send_message(bytes);
}

std::vector<uint8_t> console_client::next(int timeout_ms, bool *eof) const {
  if (eof) *eof = false;
  if (fd < 0) return {};
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, timeout_ms) <= 0) return {};
  uint8_t buf[2048];
  ssize_t n = recv(fd, buf, sizeof buf, 0);
  if (n <= 0) {
    if (eof) *eof = true;
    return {};
  }
  return std::vector<uint8_t>(buf, buf + n);
}

namespace {

template <typename Keep>
std::vector<uint8_t> next_kept(const console_client &c, int timeout_ms, Keep keep) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    end - std::chrono::steady_clock::now())
                                    .count());
    if (left <= 0) return {};
    bool eof = false;
    std::vector<uint8_t> m = c.next(left, &eof);
    if (eof) return {};
    if (!m.empty() && keep(m)) return m;
  }
}

}  // namespace

std::vector<uint8_t> console_client::next_reply(int timeout_ms) const {
  return next_kept(*this, timeout_ms, [](const std::vector<uint8_t> &m) { return m[0] != '2'; });
}

std::vector<uint8_t> console_client::next_record(int timeout_ms) const {
  return next_kept(*this, timeout_ms, [](const std::vector<uint8_t> &m) { return m[0] == '2'; });
}

std::string as_text(const std::vector<uint8_t> &bytes) {
  return std::string(bytes.begin(), bytes.end());
}
