// The server against clients that have not signed in: a request's limits
// are met before its bytes are kept, slow, idle and flooding clients
// leave the sign-in page answering, ranges are not served, and a second
// program on a port in use stops.
#include <atomic>
#include <thread>

#include "raw_http.h"
#include "web_fixture.h"

namespace {

using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point t) {
  return std::chrono::duration<double>(clock_type::now() - t).count();
}

class web_bounds : public web_test_base {
 protected:
  std::string get_line(const std::string &path) const {
    return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(web.port) + "\r\n";
  }
  // The sign-in page, asked for as a browser asks; its seconds, or -1
  // when it did not come within 2 s.
  // The bound is for the server as shipped; built with the address
  // checker, every call of a busy server costs two to three times as much.
#ifdef __SANITIZE_ADDRESS__
  static constexpr int PAGE_BOUND_MS = 4000;
#else
  static constexpr int PAGE_BOUND_MS = 2000;
#endif
  double signin_page_seconds(const std::string &source = "127.0.0.1") const {
    const auto start = clock_type::now();
    const std::string answer = raw_exchange(
        web.port, get_line("/signin") + "Connection: close\r\n\r\n", source, PAGE_BOUND_MS);
    const double took = seconds_since(start);
    if (raw_status(answer) != 200 || raw_body(answer).find("action=\"/signin\"") == std::string::npos)
      return -1;
    return took < PAGE_BOUND_MS / 1000.0 ? took : -1;
  }
};

// Each limit of a request, just within it and just past it: past it,
// the front answers at once, without reading the rest.
TEST_F(web_bounds, LimitsOfARequest) {
  auto lines = [](size_t count, size_t bytes_each) {
    std::string all;
    for (size_t i = 0; i < count; ++i) {
      std::string line = "X-Line-" + std::to_string(i) + ": ";
      line.append(bytes_each - line.size() - 2, 'a');
      all += line + "\r\n";
    }
    return all;
  };
  const std::string end = "Connection: close\r\n\r\n";
  struct {
    const char *what;
    std::string request;
    int status;
  } cases[] = {
      {"100 lines in all", get_line("/signin") + lines(97, 40) + end, 200},
      {"104 lines in all", get_line("/signin") + lines(101, 40) + end, 431},
      {"a head of 63 KB", get_line("/signin") + lines(63, 1000) + end, 200},
      {"a head of 66 KB in long lines", get_line("/signin") + lines(6, 11000) + end, 431},
      {"one header line of 70 KB", get_line("/signin") + lines(1, 70000) + end, 431},
      {"a request line of 8000 bytes", get_line("/signin?" + std::string(7950, 'a')) + end, 200},
      {"a request line of 9 KB", get_line("/signin?" + std::string(9000, 'a')) + end, 414},
      {"a chunked body",
       "POST /signin HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n" + end + "1\r\na\r\n0\r\n\r\n",
       501},
      {"two Content-Lengths", "POST /signin HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 2\r\n" + end + "ab", 400},
      {"a Content-Length of 70000 (no body sent)",
       "POST /signin HTTP/1.1\r\nHost: x\r\nContent-Length: 70000\r\n" + end, 413},
  };
  for (const auto &c : cases) {
    const std::string answer = raw_exchange(web.port, c.request);
    EXPECT_EQ(raw_status(answer), c.status) << c.what << "\n" << answer.substr(0, 300);
  }
  // A request line over the limit is refused before its end comes.
  const int fd = raw_connect(web.port);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(raw_send(fd, "GET /" + std::string(9000, 'a')));
  EXPECT_EQ(raw_status(raw_read(fd, 3000)), 414);
  close(fd);
}

// A kept-alive connection serves requests sent together, in order, and
// is closed when idle; a request's head must be whole within 10 s of its
// start, however steadily its lines come.
TEST_F(web_bounds, KeepAliveAndTheRequestsTime) {
  const int fd = raw_connect(web.port);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(raw_send(fd, get_line("/signin") + "\r\n" + get_line("/static/app.css") + "\r\n"));
  const auto answered = clock_type::now();
  std::string both;
  while (both.find("text/css") == std::string::npos) {
    const std::string more = raw_read(fd, 500);
    if (more.empty()) break;
    both += more;
  }
  EXPECT_EQ(raw_status(both), 200);
  EXPECT_NE(both.find("action=\"/signin\""), std::string::npos);
  EXPECT_NE(both.find("text/css"), std::string::npos);
  // Then nothing more: the server closes it after 5 s.
  raw_read(fd, 9000);
  const double idle = seconds_since(answered);
  EXPECT_GT(idle, 4.0);
  EXPECT_LT(idle, 8.5);
  close(fd);

  // A header line a second: the request is closed at its tenth second.
  const int slow = raw_connect(web.port);
  ASSERT_GE(slow, 0);
  const auto start = clock_type::now();
  std::string answer;
  ASSERT_TRUE(raw_send(slow, get_line("/signin")));
  for (int i = 0; i < 20 && answer.empty(); ++i) {
    if (!raw_send(slow, "X-Slow-" + std::to_string(i) + ": 1\r\n")) break;
    answer = raw_read(slow, 1000);
  }
  const double lasted = seconds_since(start);
  EXPECT_EQ(raw_status(answer), 408);
  EXPECT_GT(lasted, 9.0);
  EXPECT_LT(lasted, 12.5);
  close(slow);
}

// Clients that hold connections open: slow ones sending a header line
// every 5 seconds, and idle ones sending nothing, from one address or
// several, reconnecting as soon as they are closed. The sign-in page
// answers another address within 2 s all along, and no connection of
// theirs lives past the 10 s of a request. (From an address of theirs it
// answers as a rule, but under a storm of reconnections its connection
// can be the oldest of that address's share and be closed: counted, not
// required.)
struct holders {
  const char *what;
  int clients;
  int sources;      // 127.0.0.2 ... 127.0.0.(1 + sources)
  int interval_ms;  // between header lines; 0: nothing is ever sent
};

class web_holders : public web_bounds, public ::testing::WithParamInterface<holders> {};

TEST_P(web_holders, SignInPageKeepsAnswering) {
  const holders h = GetParam();
  struct held {
    int fd = -1;
    clock_type::time_point start, next;
    int sent = 0;
  };
  auto source_of = [&h](int i) {
    return "127.0.0." + std::to_string(2 + i % h.sources);
  };
  std::atomic<bool> stop{false};
  std::atomic<double> longest{0};
  std::atomic<int> closed{0};
  std::thread attack([&] {
    std::vector<held> conns(static_cast<size_t>(h.clients));
    auto open = [&](held &c, int i) {
      c.fd = raw_connect(web.port, source_of(i));
      c.start = c.next = clock_type::now();
      c.sent = 0;
    };
    for (int i = 0; i < h.clients; ++i) open(conns[static_cast<size_t>(i)], i);
    while (!stop) {
      std::vector<pollfd> fds;
      for (held &c : conns) fds.push_back({c.fd, POLLIN, 0});
      poll(fds.data(), fds.size(), 100);
      for (size_t i = 0; i < conns.size(); ++i) {
        held &c = conns[i];
        bool gone = c.fd < 0;
        // Whatever the server sends (a 408) comes as it closes.
        if (!gone && (fds[i].revents & (POLLIN | POLLHUP | POLLERR))) gone = true;
        if (!gone && h.interval_ms > 0 && clock_type::now() >= c.next) {
          const std::string line = c.sent == 0 ? "GET /signin HTTP/1.1\r\nHost: x\r\n"
                                               : "X-Slow-" + std::to_string(c.sent) + ": 1\r\n";
          gone = !raw_send(c.fd, line);
          ++c.sent;
          c.next += std::chrono::milliseconds(h.interval_ms);
        }
        if (gone) {
          if (c.fd >= 0) {
            longest = std::max(longest.load(), seconds_since(c.start));
            ++closed;
            close(c.fd);
          }
          open(c, static_cast<int>(i));
        }
      }
    }
    for (held &c : conns) {
      if (c.fd < 0) continue;
      longest = std::max(longest.load(), seconds_since(c.start));
      close(c.fd);
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto start = clock_type::now();
  int probes = 0, theirs = 0, theirs_answered = 0;
  double slowest = 0;
  while (seconds_since(start) < 15) {
    const double took = signin_page_seconds("127.0.0.1");
    EXPECT_GE(took, 0) << h.what << ": no sign-in page within " << PAGE_BOUND_MS << " ms after "
                       << seconds_since(start) << " s";
    slowest = std::max(slowest, took);
    ++probes;
    ++theirs;
    if (signin_page_seconds(source_of(0)) >= 0) ++theirs_answered;
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
  }
  stop = true;
  attack.join();
  EXPECT_GT(closed.load(), 0) << h.what;
  EXPECT_LT(longest.load(), 12.5) << h.what << ": a held connection outlived a request's time";
  std::printf("%s: %d probes, slowest %.3f s; from their address %d of %d within 2 s; %d held "
              "connections closed, longest %.1f s\n",
              h.what, probes, slowest, theirs_answered, theirs, closed.load(), longest.load());
}

INSTANTIATE_TEST_SUITE_P(
    Clients, web_holders,
    ::testing::Values(holders{"40 slow clients from one address", 40, 1, 5000},
                      holders{"40 slow clients from 40 addresses", 40, 40, 5000},
                      holders{"200 idle sockets from one address", 200, 1, 0},
                      holders{"300 idle sockets from 10 addresses", 300, 10, 0}),
    [](const ::testing::TestParamInfo<holders> &info) {
      const holders &h = info.param;
      return std::to_string(h.clients) + (h.interval_ms ? "Slow" : "Idle") + "From" +
             std::to_string(h.sources);
    });

// 200 MB of header lines, and an endless line, sent as fast as the
// server takes them (reconnecting whenever it closes): the program stays
// far under 300 MB and answers the sign-in page afterwards.
TEST_F(web_bounds, HeaderFloodKeepsMemorySmall) {
  const long before_kb = proc_status_kb(web.proc->pid, "VmRSS");
  ASSERT_GT(before_kb, 0);
  struct {
    const char *what;
    size_t line_bytes;  // 0: one line without end
  } cases[] = {{"lines of 1000 bytes", 1000}, {"one endless line", 0}};
  for (const auto &c : cases) {
    std::string chunk;
    if (c.line_bytes)
      for (int i = 0; i < 64; ++i) chunk += "X-Flood: " + std::string(c.line_bytes - 11, 'f') + "\r\n";
    else
      chunk = std::string(64 * 1000, 'f');
    const size_t total = 200u * 1000 * 1000;
    size_t sent = 0;
    int connections = 0, refused = 0;
    while (sent < total) {
      const int fd = raw_connect(web.port);
      ASSERT_GE(fd, 0);
      ++connections;
      std::string first = "GET /signin HTTP/1.1\r\nHost: x\r\n";
      if (!c.line_bytes) first += "X-Endless: ";
      bool ok = raw_send(fd, first);
      while (ok && sent < total) {
        ok = raw_send(fd, chunk);
        if (ok) sent += chunk.size();
      }
      if (raw_status(raw_read(fd, 200)) == 431) ++refused;
      close(fd);
    }
    const long peak_kb = proc_status_kb(web.proc->pid, "VmHWM");
    std::printf("%s: 200 MB in %d connections (%d answered 431), peak %ld kB (%ld kB before)\n",
                c.what, connections, refused, peak_kb, before_kb);
    EXPECT_LT(peak_kb, 300 * 1024) << c.what;
    EXPECT_LT(peak_kb - before_kb, 64 * 1024) << c.what;
    EXPECT_GE(signin_page_seconds(), 0) << c.what;
  }
}

// Ranges are not served: one range or 2600 (as many as fit in the 8 KB
// cpp-httplib allows a header line), the answer is the whole asset, once;
// a longer Range line is refused.
TEST_F(web_bounds, RangesGiveTheWholeAsset) {
  const std::string whole =
      raw_exchange(web.port, get_line("/static/app.css") + "Connection: close\r\n\r\n");
  ASSERT_EQ(raw_status(whole), 200);
  const size_t size = raw_body(whole).size();
  ASSERT_GT(size, 100u);
  auto ranges = [](int n, const std::string &each) {
    std::string all = "bytes=";
    for (int i = 0; i < n; ++i) all += (i ? "," : "") + each;
    return all;
  };
  struct {
    std::string range;
    int status;
  } cases[] = {
      {"bytes=0-9", 200},
      {"bytes=-5", 200},
      {ranges(2600, "0-"), 200},
      {ranges(2700, "0-" + std::to_string(size - 1)), 400},
  };
  for (const auto &c : cases) {
    const std::string answer = raw_exchange(
        web.port, get_line("/static/app.css") + "Range: " + c.range + "\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(raw_status(answer), c.status) << c.range.substr(0, 40);
    if (c.status == 200) {
      EXPECT_EQ(raw_body(answer).size(), size) << c.range.substr(0, 40);
    }
    EXPECT_LT(answer.size(), size + 1000) << c.range.substr(0, 40);
    EXPECT_EQ(raw_header(answer, "Content-Range"), "");
  }
}

// A second program on the port in use says so in one line and ends
// with 1; the first one goes on serving.
TEST_F(web_bounds, SecondProgramOnThePortInUseStops) {
  child_process second = child_process::start(
      web_binary(), {"--store", store.path, "--listen", "127.0.0.1:" + std::to_string(web.port)},
      web_env(), /*own_netns=*/false);
  EXPECT_EQ(second.wait_exit(10000), 1);
  EXPECT_EQ(second.output, "vantrel-web: cannot listen on 127.0.0.1:" + std::to_string(web.port) +
                               ": Address already in use\n");
  EXPECT_GE(signin_page_seconds(), 0);
}

}  // namespace
