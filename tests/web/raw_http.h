// HTTP by hand, from a chosen loopback address: the requests no well-made
// client sends (slow, endless, oversized), and a source address per
// request (every 127.0.0.x reaches the server on 127.0.0.1).
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <fstream>
#include <string>

// A connected socket from source to 127.0.0.1:port; -1 when refused.
inline int raw_connect(int port, const std::string &source = "127.0.0.1") {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in from{};
  from.sin_family = AF_INET;
  inet_pton(AF_INET, source.c_str(), &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr *>(&from), sizeof from) != 0 ||
      connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

inline bool raw_send(int fd, const std::string &bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// What the server sends until it closes, or until timeout_ms pass.
inline std::string raw_read(int fd, int timeout_ms) {
  std::string got;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          end - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) return got;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char buf[16384];
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return got;
    got.append(buf, static_cast<size_t>(n));
  }
}

// One request on a connection of its own (the request should say
// Connection: close); the whole answer.
inline std::string raw_exchange(int port, const std::string &request,
                                const std::string &source = "127.0.0.1", int timeout_ms = 5000) {
  const int fd = raw_connect(port, source);
  if (fd < 0) return {};
  std::string answer;
  if (raw_send(fd, request)) answer = raw_read(fd, timeout_ms);
  close(fd);
  return answer;
}

// The status of an answer; -1 without one.
inline int raw_status(const std::string &answer) {
  if (answer.rfind("HTTP/1.1 ", 0) != 0 || answer.size() < 12) return -1;
  return std::atoi(answer.c_str() + 9);
}

// A header's value in an answer's head (the name as the server writes it).
inline std::string raw_header(const std::string &answer, const std::string &name) {
  const size_t head_end = answer.find("\r\n\r\n");
  const size_t at = answer.find("\r\n" + name + ": ");
  if (at == std::string::npos || at > head_end) return {};
  const size_t from = at + name.size() + 4;
  return answer.substr(from, answer.find("\r\n", from) - from);
}

inline std::string raw_body(const std::string &answer) {
  const size_t head_end = answer.find("\r\n\r\n");
  return head_end == std::string::npos ? std::string() : answer.substr(head_end + 4);
}

// A form POST as a browser on this server's page sends it.
inline std::string raw_form_post(int port, const std::string &path, const std::string &cookie,
                                 const std::string &form, const std::string &extra_headers = "") {
  return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nCookie: " + cookie +
         "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
         std::to_string(form.size()) + "\r\n" + extra_headers + "Connection: close\r\n\r\n" + form;
}

// A figure of /proc/PID/status in kB (VmRSS, VmHWM); -1 when not there.
inline long proc_status_kb(int pid, const std::string &field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
  return -1;
}
