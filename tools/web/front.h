// The front of the web server: its own listening socket and one thread
// that accepts, reads and checks every request under the limits below
// before any server thread sees it. cpp-httplib, left to itself, gives
// each connection a thread from the moment it is accepted, grows a header
// line without bound and times out each read, not the request: a client
// that sends slowly, or much, takes threads and memory before a handler
// can refuse it. Here a request reaches a server thread only whole (its
// head and its body in memory, within the limits); cpp-httplib then
// parses it and runs the routes, answering on the connection itself.
#pragma once
#include <httplib.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

struct front_limits {
  size_t request_line_bytes = 8 * 1024;  // longer: 414
  size_t head_bytes = 64 * 1024;         // request line and headers; longer: 431
  size_t head_lines = 100;               // request line and header lines; more: 431
  size_t body_bytes = 64 * 1024;         // Content-Length; longer: 413
  int request_ms = 10000;                // a whole request, from its first byte (a new
                                         // connection's: from the accept); later: 408
  int idle_ms = 5000;                    // a kept-alive connection without a new request
  int write_ms = 10000;                  // an answer's write that makes no progress
  int linger_ms = 2000;                  // reading what a closed connection still sends
  size_t connections = 256;              // in all
  size_t per_source = 32;                // from one source address
  size_t requests_per_connection = 100;  // then the connection is closed
  size_t threads = 24;                   // server threads (routes, live feeds)
};

// The counts of the front, for the tests and the reliability notes.
struct front_counts {
  std::atomic<uint64_t> accepted{0};
  std::atomic<uint64_t> evicted{0};  // waiting connections closed to make room
  std::atomic<uint64_t> refused{0};  // no room: every connection busy
  std::atomic<uint64_t> timed_out{0};
  std::atomic<uint64_t> too_large{0};  // 413, 414, 431
};

class web_front : public httplib::Server {
 public:
  front_limits limits;
  front_counts counts;

  web_front();
  ~web_front() override;
  web_front(const web_front &) = delete;
  web_front &operator=(const web_front &) = delete;

  // Binds and listens on host:port (a dotted IPv4 address, or an IPv6
  // one, which takes IPv6 clients only); false with
  // errno set when it cannot (the address taken: EADDRINUSE). A port in
  // use is never shared: no SO_REUSEPORT.
  bool open_listener(const std::string &host, int port);
  // Serves until halt(); false when the loop could not run.
  bool serve();
  // From any thread (a signal's): serve() returns once the server threads
  // are done, live feeds ended.
  void halt();

 private:
  struct loop;
  friend struct loop;
  int listen_fd_ = -1;
  int wake_fd_ = -1;
  std::atomic<bool> halting_{false};

  // One whole request, handed to cpp-httplib's parser and routes; the
  // answer is written to fd. false: close the connection afterwards.
  bool answer(int fd, const std::string &source, int port, std::string &&request,
              bool close_after);
};
