// The device socket server in process: a thread serves it as the driver's
// loop does, the test is the monitor. What the server hands on shows in
// the hooks; what it sends, on the test's end of the socket.
#include "serve/server.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "wire/capture.h"
#include "proto/device_records.h"

namespace {

// ---- The monitor's end.

int connect_to(const std::string &path) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// One packet within timeout_ms: its bytes; *state 1 got one, 0 the driver
// closed, -1 nothing came.
std::vector<uint8_t> receive(int fd, int timeout_ms, int *state) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, timeout_ms) <= 0) {
    *state = -1;
    return {};
  }
  std::vector<uint8_t> buf(512);
  ssize_t n = recv(fd, buf.data(), buf.size(), 0);
  if (n <= 0) {
    *state = 0;
    return {};
  }
  buf.resize(static_cast<size_t>(n));
  *state = 1;
  return buf;
}

std::vector<uint8_t> receive(int fd, int timeout_ms = 3000) {
  int state = 0;
  return receive(fd, timeout_ms, &state);
}

// The answer to a filter request, or -1 when none came.
int64_t filter(int fd, uint32_t value, uint32_t code = DEV_IOCTL_SET_FILTER) {
  uint8_t req[DEVICE_CONTROL_SIZE];
  encode_device_control(req, code, value);
  if (send(fd, req, sizeof req, MSG_NOSIGNAL) != sizeof req) return -1;
  std::vector<uint8_t> a = receive(fd);
  if (a.size() != DEVICE_ANSWER_SIZE) return -1;
  return a[0] | a[1] << 8 | a[2] << 16 | static_cast<uint32_t>(a[3]) << 24;
}

void command(int fd, uint16_t code, const uint8_t *argument = nullptr) {
  uint8_t rec[DEVICE_COMMAND_SIZE];
  encode_device_command(rec, code, argument);
  ASSERT_EQ(send(fd, rec, sizeof rec, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof rec));
}

void address(int fd, uint16_t code, const char *addr, uint32_t value) {
  uint8_t rec[DEVICE_ADDRESS_SIZE];
  encode_device_address(rec, code, addr, value);
  ASSERT_EQ(send(fd, rec, sizeof rec, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof rec));
}

std::vector<uint8_t> access_record(const std::string &path) {
  device_event ev{};
  ev.type = 'W';
  ev.status = 21;
  std::memcpy(ev.text, path.data(), path.size());
  std::vector<uint8_t> out(DEVICE_EVENT_SIZE);
  encode_device_event(out.data(), &ev);
  out.resize(EVENT_TEXT_OFFSET + path.size() + 1);
  return out;
}

std::string text_of(const std::vector<uint8_t> &rec) {
  if (rec.size() <= EVENT_TEXT_OFFSET) return "";
  return std::string(reinterpret_cast<const char *>(rec.data() + EVENT_TEXT_OFFSET));
}

char type_of(const std::vector<uint8_t> &rec) {
  return rec.size() >= 2 ? static_cast<char>(rec[0]) : 0;
}

// ---- The driver's end: the real server, polled on a thread of its own.

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kaptr-server-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    chmod(dir.c_str(), 0755);  // the refused-peer cases connect as nobody
    path = dir + "/KAPTR";
    log_path = dir + "/kaptr.log";
    log = logit_init(log_path.c_str(), 1);
  }

  void TearDown() override {
    stop_serving();
    logit_close(&log);
    std::string cmd = "rm -rf '" + dir + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
  }

  bool start(const char *accounts = nullptr, bool keep = false, size_t queue = 65536) {
    server_config c;
    c.path = path;
    c.accounts = accounts;
    c.version = "kaptr test";
    c.keep_records = keep;
    c.queue_records = queue;
    c.log = log;
    server_hooks h;
    h.context = this;
    h.filter = [](uint32_t value, void *self) {
      auto *t = static_cast<ServerTest *>(self);
      t->note("filter " + std::to_string(value));
      return t->filter_hook ? t->filter_hook(value) : 1;
    };
    h.session_start = [](void *self) { static_cast<ServerTest *>(self)->note("init"); };
    h.session_end = [](void *self) { static_cast<ServerTest *>(self)->note("end"); };
    h.local_address = [](const uint8_t a[4], void *self) {
      static_cast<ServerTest *>(self)->note("local " + std::to_string(a[0]) + "." +
                                            std::to_string(a[1]) + "." + std::to_string(a[2]) +
                                            "." + std::to_string(a[3]));
    };
    h.quarter = [](void *self) { static_cast<ServerTest *>(self)->note("quarter"); };
    h.address6 = [](const device_address6 *r, void *self) {
      char text[IP_ADDRESS_TEXT_SIZE];
      format_ip_address(text, r->address);
      static_cast<ServerTest *>(self)->note("address6 " + std::to_string(r->code) + " " + text +
                                            " level " + std::to_string(r->value));
    };
    h.address = [](const device_address *r, void *self) {
      std::ostringstream s;
      s << "address " << r->code;
      for (uint8_t b : r->address) s << ' ' << static_cast<int>(b);
      s << " level " << r->value;
      static_cast<ServerTest *>(self)->note(s.str());
    };
    h.host_block = [](const device_host_block *r, void *self) {
      static_cast<ServerTest *>(self)->note("host " + std::to_string(r->code) + " " + r->pattern +
                                            " level " + std::to_string(r->value));
    };
    if (!server_start(&c, &h)) return false;
    running = true;
    serving = std::thread([this] {
      while (running) {
        pollfd fds[2];
        int n = server_poll_fds(fds);
        poll(fds, static_cast<nfds_t>(n), 5);
        server_service(fds, n);
        std::vector<std::function<void()>> todo;
        {
          std::lock_guard<std::mutex> lock(mu);
          todo.swap(tasks);
        }
        for (auto &t : todo) t();
        server_flush();
      }
    });
    return true;
  }

  void stop_serving() {
    if (running) {
      running = false;
      serving.join();
    }
    server_stop();
  }

  // Runs fn on the serving thread (the server is one thread's) and waits.
  template <typename F>
  auto on_server(F fn) -> decltype(fn()) {
    using R = decltype(fn());
    auto task = std::make_shared<std::packaged_task<R()>>(fn);
    std::future<R> done = task->get_future();
    {
      std::lock_guard<std::mutex> lock(mu);
      tasks.push_back([task] { (*task)(); });
    }
    return done.get();
  }

  void submit(const std::vector<uint8_t> &rec) {
    on_server([&] { return server_submit(rec.data(), rec.size()); });
  }
  server_counts counts() {
    return on_server([] { return *server_statistics(); });
  }

  void note(const std::string &s) {
    std::lock_guard<std::mutex> lock(mu);
    calls.push_back(s);
  }
  // The hooks' calls so far (after a round trip, so that the server has
  // handled what was sent before).
  std::vector<std::string> seen() {
    on_server([] { return 0; });
    std::lock_guard<std::mutex> lock(mu);
    return calls;
  }

  // The hooks' calls once the server has seen `count` hang-ups on its own
  // thread (it notices a closed socket at its next poll), or after 2 s.
  std::vector<std::string> seen_after_ends(long count) {
    std::vector<std::string> got = seen();
    for (int i = 0; i < 200 && std::count(got.begin(), got.end(), "end") < count; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      got = seen();
    }
    return got;
  }

  std::string log_text() {
    std::ifstream in(log_path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::string dir, path, log_path;
  LOGHANDLE log = nullptr;
  std::function<int(uint32_t)> filter_hook;
  std::thread serving;
  std::atomic<bool> running{false};
  std::mutex mu;
  std::vector<std::function<void()>> tasks;
  std::vector<std::string> calls;
};

TEST_F(ServerTest, NoEventBeforeInitThenVersionFirstAndRecordsInOrder) {
  ASSERT_TRUE(start());
  int fd = connect_to(path);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(filter(fd, FILTER_PROMISCUOUS), 1);

  // Produced before DEV_INIT: dropped, never sent.
  submit(access_record("/early"));
  int state = 0;
  receive(fd, 200, &state);
  EXPECT_EQ(state, -1) << "an event before DEV_INIT";
  EXPECT_EQ(counts().dropped_idle, 1u);

  command(fd, DEV_INIT);
  std::vector<uint8_t> v = receive(fd);
  ASSERT_GE(v.size(), EVENT_TEXT_OFFSET + 1);
  EXPECT_EQ(type_of(v), 'V');
  EXPECT_EQ(v[1], 0);
  EXPECT_EQ(v[2] | v[3] << 8, 21);
  EXPECT_EQ(text_of(v), "kaptr test");

  submit(access_record("/one"));
  submit(access_record("/two"));
  EXPECT_EQ(text_of(receive(fd)), "/one");
  EXPECT_EQ(text_of(receive(fd)), "/two");

  // Switching the filter off is answered even while records flow.
  EXPECT_EQ(filter(fd, FILTER_NONE), 1);
  close(fd);
  EXPECT_EQ(seen_after_ends(1), (std::vector<std::string>{"filter 32", "init", "filter 0", "end"}));
}

TEST_F(ServerTest, FilterAnswers) {
  struct row {
    const char *name;
    uint32_t code, value;
    int hook_answer;
    int64_t want;
    bool hook_called;
  } rows[] = {
      {"promiscuous", DEV_IOCTL_SET_FILTER, FILTER_PROMISCUOUS, 1, 1, true},
      {"refused by the capture", DEV_IOCTL_SET_FILTER, FILTER_PROMISCUOUS, 0, 0, true},
      {"off", DEV_IOCTL_SET_FILTER, FILTER_NONE, 1, 1, true},
      {"unknown filter value", DEV_IOCTL_SET_FILTER, 0x10, 1, 0, false},
      {"unknown control code", 0x80000339, FILTER_PROMISCUOUS, 1, 0, false},
  };
  ASSERT_TRUE(start());
  int fd = connect_to(path);
  ASSERT_GE(fd, 0);
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    filter_hook = [&r](uint32_t) { return r.hook_answer; };
    size_t before = seen().size();
    EXPECT_EQ(filter(fd, r.value, r.code), r.want);
    EXPECT_EQ(seen().size() - before, r.hook_called ? 1u : 0u);
  }
  close(fd);
}

TEST_F(ServerTest, CommandsAndAddressRecordsReachTheHooks) {
  ASSERT_TRUE(start());
  int fd = connect_to(path);
  ASSERT_GE(fd, 0);
  const uint8_t adapter[4] = {198, 51, 100, 1};
  command(fd, DEV_LOCAL_ADDRESS, adapter);
  address(fd, DEV_SITE_BLOCK, "203.0.113.5", 2);
  command(fd, DEV_TICK);
  address(fd, DEV_CLIENT_RESTRICT, "00a0c9112233", 3);
  address(fd, DEV_SITE_OPEN, "203.0.113.5", 0);
  address(fd, DEV_CLIENT_OPEN, "198.51.100.7", 0);
  command(fd, DEV_READY);
  command(fd, DEV_QUARTER);
  // Of no known form: passed over, counted.
  command(fd, 99);
  address(fd, 77, "1.2.3.4", 0);
  uint8_t odd[7] = {};
  ASSERT_EQ(send(fd, odd, sizeof odd, 0), 7);
  EXPECT_EQ(filter(fd, FILTER_PROMISCUOUS), 1);  // a round trip: all above was read

  EXPECT_EQ(seen(), (std::vector<std::string>{
                        "local 198.51.100.1",
                        "address 4 203 0 113 5 0 0 level 2",
                        "address 8 0 160 201 17 34 51 level 3",
                        "address 5 203 0 113 5 0 0 level 0",
                        "address 9 198 51 100 7 0 0 level 0",
                        "quarter",
                        "filter 32",
                    }));
  EXPECT_EQ(counts().bad_packets, 3u);
  close(fd);
}

// The socket file's mode keeps others out; the account check decides for
// those who get through it. Each case connects from a child of its own.
TEST_F(ServerTest, PeersAreCheckedAgainstTheAccounts) {
  struct row {
    const char *accounts;
    uid_t uid;
    bool allowed;
  } rows[] = {
      {nullptr, 65534, false},  // default: root and the driver's own account
      {nullptr, 0, true},
      {"nobody", 65534, true},
      {"@nogroup", 65534, true},
      {"daemon, @daemon", 0, false},  // a list replaces the default: root too
      {"65534", 65534, false},        // numbers are not names
  };
  for (const row &r : rows) {
    SCOPED_TRACE(std::string(r.accounts ? r.accounts : "(default)") + " uid " +
                 std::to_string(r.uid));
    ASSERT_TRUE(start(r.accounts));
    chmod(path.c_str(), 0666);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (r.uid != 0 && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(r.uid) != 0))
        _exit(3);
      int fd = connect_to(path);
      if (fd < 0) _exit(4);
      uint8_t req[DEVICE_CONTROL_SIZE];
      encode_device_control(req, DEV_IOCTL_SET_FILTER, FILTER_PROMISCUOUS);
      if (send(fd, req, sizeof req, MSG_NOSIGNAL) != sizeof req) _exit(0);  // already closed
      int state = 0;
      std::vector<uint8_t> answer = receive(fd, 3000, &state);
      _exit(state == 1 && answer.size() == 4 ? 1 : state == 0 ? 0 : 5);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), r.allowed ? 1 : 0);
    server_counts c = counts();
    EXPECT_EQ(c.refused, r.allowed ? 0u : 1u);
    EXPECT_EQ(c.accepted, r.allowed ? 1u : 0u);
    stop_serving();
  }
  EXPECT_NE(log_text().find("connection from uid 65534 refused"), std::string::npos);
}

TEST_F(ServerTest, OneMonitorAtATimeAndEachNewOneStartsASession) {
  ASSERT_TRUE(start());
  int first = connect_to(path);
  ASSERT_GE(first, 0);
  EXPECT_EQ(filter(first, FILTER_PROMISCUOUS), 1);
  command(first, DEV_INIT);
  EXPECT_EQ(type_of(receive(first)), 'V');

  // A second monitor is let in by the backlog and closed at once.
  int second = connect_to(path);
  ASSERT_GE(second, 0);
  int state = 1;
  receive(second, 3000, &state);
  EXPECT_EQ(state, 0);
  close(second);
  EXPECT_EQ(counts().busy, 1u);

  // The first is still served.
  submit(access_record("/still"));
  EXPECT_EQ(text_of(receive(first)), "/still");
  close(first);

  // The next one begins anew: no events before its own DEV_INIT, then 'V'.
  int third = -1;
  for (int i = 0; i < 100 && third < 0; ++i) third = connect_to(path);
  ASSERT_GE(third, 0);
  EXPECT_EQ(filter(third, FILTER_PROMISCUOUS), 1);
  submit(access_record("/between"));
  receive(third, 200, &state);
  EXPECT_EQ(state, -1);
  command(third, DEV_INIT);
  EXPECT_EQ(type_of(receive(third)), 'V');
  close(third);
  const std::vector<std::string> calls = seen_after_ends(2);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "init"), 2);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "end"), 2);
}

// A file being read loses nothing: what waits when the monitor leaves goes
// to the next one, after its 'V'. Live capture drops it instead.
TEST_F(ServerTest, RecordsWithoutASession) {
  for (bool keep : {false, true}) {
    SCOPED_TRACE(keep ? "keeping (file)" : "live");
    ASSERT_TRUE(start(nullptr, keep));
    int fd = connect_to(path);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(filter(fd, FILTER_PROMISCUOUS), 1);
    submit(access_record("/a"));
    submit(access_record("/b"));
    close(fd);
    seen();

    fd = -1;
    for (int i = 0; i < 100 && fd < 0; ++i) fd = connect_to(path);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(filter(fd, FILTER_PROMISCUOUS), 1);
    command(fd, DEV_INIT);
    EXPECT_EQ(type_of(receive(fd)), 'V');
    int state = 0;
    std::vector<uint8_t> next = receive(fd, 300, &state);
    if (keep) {
      EXPECT_EQ(text_of(next), "/a");
      EXPECT_EQ(text_of(receive(fd)), "/b");
    } else {
      EXPECT_EQ(state, -1);
      EXPECT_EQ(counts().dropped_idle, 2u);
    }
    close(fd);
    stop_serving();
  }
}

// The monitor does not read: the socket fills, then the bounded queue,
// then records are dropped and counted; none is lost without a count.
TEST_F(ServerTest, FullQueueDropsAndCounts) {
  constexpr size_t QUEUE = 8;
  constexpr size_t RECORDS = 100000;
  ASSERT_TRUE(start(nullptr, false, QUEUE));
  int fd = connect_to(path);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(filter(fd, FILTER_PROMISCUOUS), 1);
  command(fd, DEV_INIT);
  EXPECT_EQ(type_of(receive(fd)), 'V');
  std::vector<uint8_t> rec = access_record("/flood");
  size_t queued = on_server([&] {
    size_t n = 0;
    for (size_t i = 0; i < RECORDS; ++i) n += server_submit(rec.data(), rec.size());
    return n;
  });
  uint64_t dropped = on_server([] { return server_dropped_full(); });
  EXPECT_GT(dropped, 0u);
  EXPECT_EQ(queued + dropped, RECORDS);

  size_t received = 0;
  int state = 1;
  while (state == 1) {
    receive(fd, 500, &state);
    if (state == 1) ++received;
  }
  EXPECT_EQ(received, queued);
  close(fd);
}

TEST_F(ServerTest, SocketFileIsReplacedOnlyWhenStale) {
  auto listen_at = [&](bool keep_listening) {
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
    EXPECT_EQ(listen(fd, 1), 0);
    if (!keep_listening) {
      close(fd);
      return -1;
    }
    return fd;
  };
  // Left by a driver that has gone: replaced.
  listen_at(false);
  ASSERT_TRUE(start());
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  int fd = connect_to(path);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(filter(fd, FILTER_PROMISCUOUS), 1);
  close(fd);
  stop_serving();
  EXPECT_NE(access(path.c_str(), F_OK), 0) << "the socket file stays after stop";

  // Served by another driver: left alone.
  int other = listen_at(true);
  EXPECT_FALSE(start());
  close(other);
  unlink(path.c_str());

  // Not a socket: left alone.
  { std::ofstream(path) << "data"; }
  EXPECT_FALSE(start());
  EXPECT_NE(log_text().find("is not a socket"), std::string::npos);
}

// The filter request opens the capture when it is not open yet; an
// interface that does not exist refuses promiscuous mode.
TEST_F(ServerTest, MissingInterfaceAnswersZero) {
  std::string error;
  filter_hook = [&error](uint32_t value) {
    if (value != FILTER_PROMISCUOUS) return 1;
    return capture_open_live("kaptr-nosuch", &error);
  };
  ASSERT_TRUE(start());
  int fd = connect_to(path);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(filter(fd, FILTER_PROMISCUOUS), 0);
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(filter(fd, FILTER_NONE), 1);
  close(fd);
}

}  // namespace

namespace {

// A monitor that says nothing of IPv6 at DEV_INIT gets no IPv6 record:
// each is passed over and counted. One that asks gets them, in order with
// the IPv4 ones. IPv6 address records reach their hook either way.
TEST_F(ServerTest, Ipv6RecordsOnlyToAMonitorThatAskedForThem) {
  ASSERT_TRUE(start(nullptr, true));
  auto record6 = [](const std::string &path) {
    device_event6 ev{};
    ev.type = 'W' | DEV_FORM_IPV6_WORD;
    ev.status = 21;
    std::memcpy(ev.text, path.data(), path.size());
    std::vector<uint8_t> out(DEVICE_EVENT_SIZE);
    encode_device_event6(out.data(), &ev);
    out.resize(EVENT6_TEXT_OFFSET + path.size() + 1);
    return out;
  };
  int fd = connect_to(path);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(filter(fd, FILTER_PROMISCUOUS), 1);
  command(fd, DEV_INIT);
  EXPECT_EQ(type_of(receive(fd)), 'V');
  submit(record6("/six"));
  submit(access_record("/four"));
  EXPECT_EQ(text_of(receive(fd)), "/four");
  EXPECT_EQ(counts().ipv6_unasked, 1u);
  uint8_t rec6[DEVICE_ADDRESS6_SIZE];
  ip_address site{};
  ASSERT_EQ(parse_ip_address("2001:db8::5", &site), 1);
  encode_device_address6(rec6, DEV_SITE_BLOCK | DEV_FORM_IPV6_WORD, site, 2);
  ASSERT_EQ(send(fd, rec6, sizeof rec6, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof rec6));
  EXPECT_EQ(filter(fd, FILTER_PROMISCUOUS), 1);  // a round trip: the record was read
  close(fd);

  int next = -1;
  for (int i = 0; i < 100 && next < 0; ++i) next = connect_to(path);
  ASSERT_GE(next, 0);
  EXPECT_EQ(filter(next, FILTER_PROMISCUOUS), 1);
  uint8_t init[DEVICE_COMMAND_SIZE];
  encode_device_init(init, DEV_FORM_IPV6);
  ASSERT_EQ(send(next, init, sizeof init, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof init));
  EXPECT_EQ(type_of(receive(next)), 'V');
  submit(record6("/six again"));
  submit(access_record("/four again"));
  const std::vector<uint8_t> got = receive(next);
  ASSERT_EQ(got.size(), EVENT6_TEXT_OFFSET + 11);
  EXPECT_EQ(got[1], 6);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(got.data() + EVENT6_TEXT_OFFSET)),
            "/six again");
  EXPECT_EQ(text_of(receive(next)), "/four again");
  EXPECT_EQ(counts().ipv6_unasked, 1u);
  close(next);
  const std::vector<std::string> calls = seen();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "address6 1540 2001:db8::5 level 2"),
            calls.end());
}

}  // namespace

namespace {

std::vector<uint8_t> host_record(const char *name) {
  std::vector<uint8_t> out(DEVICE_EVENT_SIZE);
  out.resize(encode_device_host(out.data(), DEV_HOST_CARRIED, name));
  return out;
}

std::string host_of(const std::vector<uint8_t> &rec) {
  device_host h;
  return decode_device_host(rec.data(), rec.size(), &h) ? h.name : "(no host record)";
}

// Host records go only to a monitor that asked for them, each with the
// access record it was submitted before; one whose access record does not
// go out goes neither. Host block records reach their hook, whatever
// their length; a malformed one is counted.
TEST_F(ServerTest, HostRecordsOnlyToAMonitorThatAskedForThemAndWithTheirAccess) {
  ASSERT_TRUE(start(nullptr, true));
  int fd = connect_to(path);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(filter(fd, FILTER_PROMISCUOUS), 1);
  command(fd, DEV_INIT);
  EXPECT_EQ(type_of(receive(fd)), 'V');
  submit(host_record("www.example.test"));
  submit(access_record("/one"));
  EXPECT_EQ(text_of(receive(fd)), "/one");
  EXPECT_EQ(counts().hosts_unasked, 1u);
  close(fd);

  int next = -1;
  for (int i = 0; i < 100 && next < 0; ++i) next = connect_to(path);
  ASSERT_GE(next, 0);
  EXPECT_EQ(filter(next, FILTER_PROMISCUOUS), 1);
  uint8_t init[DEVICE_COMMAND_SIZE];
  encode_device_init(init, DEV_FORM_HOSTS);
  ASSERT_EQ(send(next, init, sizeof init, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof init));
  EXPECT_EQ(type_of(receive(next)), 'V');
  device_event6 ev6{};
  ev6.type = 'W' | DEV_FORM_IPV6_WORD;
  std::vector<uint8_t> six(DEVICE_EVENT_SIZE);
  encode_device_event6(six.data(), &ev6);
  six.resize(EVENT6_TEXT_OFFSET + 1);
  submit(host_record("six.example.test"));
  submit(six);  // not asked for: neither goes
  submit(host_record("shop.example.test"));
  submit(access_record("/two"));
  const std::vector<uint8_t> host = receive(next);
  EXPECT_EQ(host.size(), 22u);
  EXPECT_EQ(host_of(host), "shop.example.test");
  EXPECT_EQ(text_of(receive(next)), "/two");
  EXPECT_EQ(counts().hosts_unasked, 2u);
  EXPECT_EQ(counts().ipv6_unasked, 1u);

  uint8_t block[DEVICE_HOST_BLOCK_MAX];
  const size_t len = encode_device_host_block(block, DEV_HOST_BLOCK, "*.example.test", 2);
  ASSERT_EQ(send(next, block, len, MSG_NOSIGNAL), static_cast<ssize_t>(len));
  const uint8_t six_bytes[6] = {12, 0, 2, 0, 'a', 'b'};  // a host block with no terminator
  ASSERT_EQ(send(next, six_bytes, sizeof six_bytes, MSG_NOSIGNAL), 6);
  EXPECT_EQ(filter(next, FILTER_PROMISCUOUS), 1);  // a round trip: the records were read
  const std::vector<std::string> calls = seen();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "host 12 *.example.test level 2"), calls.end());
  EXPECT_EQ(counts().bad_packets, 1u);
  close(next);
}

}  // namespace
