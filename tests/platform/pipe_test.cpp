// The console pipe against a real client socket: one console at a time,
// who may connect, whole messages both ways, and completion routines that
// run only inside an alertable wait.
#include "platform/pipe.h"

#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/paths.h"
#include "platform/platform_log.h"
#include "platform/timing.h"
#include "support/temp_install.h"

namespace {

using clock_type = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr const char *PIPE_NAME = "KWAM40";
constexpr uint32_t NOBODY = 65534;
constexpr uint32_t NOGROUP = 65534;

struct completion_record {
  int calls = 0;
  int error = -1;
  size_t bytes = 0;
  void *buffer = nullptr;
};
completion_record reads, writes;
std::vector<std::string> log_lines;
int current_pipe = PIPE_INVALID;

void record(completion_record &r, int error, size_t bytes, void *buffer) {
  ++r.calls;
  r.error = error;
  r.bytes = bytes;
  r.buffer = buffer;
}
void read_done(int error, size_t bytes, void *buffer) { record(reads, error, bytes, buffer); }
void write_done(int error, size_t bytes, void *buffer) { record(writes, error, bytes, buffer); }
void keep_log(const char *line) { log_lines.emplace_back(line); }

int connect_client(const std::string &path) {
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
  if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
    int err = errno;
    close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

// One message for the client, waiting for it at most timeout_ms; -1 when
// none came (errno 0) or the connection failed (its errno).
ssize_t client_recv(int fd, void *buf, size_t size, int timeout_ms = 2000) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, timeout_ms) <= 0) {
    errno = 0;
    return -1;
  }
  return recv(fd, buf, size, MSG_DONTWAIT);
}

void client_send(int fd, const std::string &text) {
  ASSERT_EQ(send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
}

// Alertable waits until cond holds or about two seconds have gone.
template <typename Cond>
bool wait_until(Cond cond) {
  auto end = clock_type::now() + milliseconds(2000);
  while (!cond() && clock_type::now() < end) pipe_run_completions(50);
  return cond();
}

class ConsolePipe : public ::testing::Test {
 protected:
  temp_install install{false};
  int pipe = PIPE_INVALID;
  std::string path;
  std::vector<int> clients;

  void SetUp() override {
    install.apply_env();
    path = pipe_path(PIPE_NAME);
    reads = writes = completion_record{};
    log_lines.clear();
    platform_set_log(keep_log);
  }
  void TearDown() override {
    if (pipe != PIPE_INVALID) pipe_close(pipe);
    for (int fd : clients) close(fd);
    current_pipe = PIPE_INVALID;
    platform_set_log(nullptr);
  }
  void open_pipe(const char *accounts = nullptr) {
    pipe = pipe_create(PIPE_NAME, accounts);
    current_pipe = pipe;
    ASSERT_NE(pipe, PIPE_INVALID);
  }
  int client() {
    int fd = connect_client(path);
    if (fd >= 0) clients.push_back(fd);
    return fd;
  }
  // A pipe with one accepted console; the client end.
  int console() {
    open_pipe();
    int fd = client();
    EXPECT_GE(fd, 0) << strerror(errno);
    EXPECT_EQ(pipe_connect_poll(pipe), 1);
    return fd;
  }
  bool logged(const std::string &part) const {
    for (const auto &line : log_lines)
      if (line.find(part) != std::string::npos) return true;
    return false;
  }
};

TEST_F(ConsolePipe, SocketFileIsMode0660WhateverTheUmaskAndStaleOnesAreReplaced) {
  std::filesystem::remove_all(install.runtime_dir + "/pipe");
  mode_t old_umask = umask(077);
  open_pipe();
  umask(old_umask);
  struct stat st;
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0660u);
  ASSERT_EQ(stat((install.runtime_dir + "/pipe").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);  // console users must reach the socket

  pipe_close(pipe);
  pipe = PIPE_INVALID;
  EXPECT_NE(lstat(path.c_str(), &st), 0);

  // A socket file left behind by a run that died.
  int dead = socket(AF_UNIX, SOCK_SEQPACKET, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
  ASSERT_EQ(bind(dead, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
  close(dead);
  open_pipe();
  EXPECT_GE(client(), 0) << strerror(errno);
  EXPECT_EQ(pipe_connect_poll(pipe), 1);
}

TEST_F(ConsolePipe, OneConsoleAtATimeAndANewInstanceTakesTheNext) {
  open_pipe();
  char buf[16];
  EXPECT_EQ(pipe_connect_poll(pipe), 0);
  EXPECT_EQ(pipe_read_ex(pipe, buf, sizeof buf, read_done), 0);  // no console yet
  EXPECT_EQ(pipe_write_ex(pipe, "x", 1, write_done), 0);

  ASSERT_GE(client(), 0) << strerror(errno);
  EXPECT_EQ(pipe_connect_poll(pipe), 1);
  EXPECT_EQ(pipe_connect_poll(pipe), 1);
  EXPECT_LT(client(), 0);
  EXPECT_EQ(errno, ECONNREFUSED);
  EXPECT_EQ(pipe_create(PIPE_NAME, nullptr), PIPE_INVALID);  // one instance

  const int old = pipe;
  pipe_close(pipe);
  pipe = PIPE_INVALID;
  open_pipe();
  EXPECT_NE(pipe, old);
  // The old handle reaches nothing, the new instance least of all.
  EXPECT_EQ(pipe_connect_poll(old), 0);
  pipe_close(old);
  ASSERT_GE(client(), 0) << strerror(errno);
  EXPECT_EQ(pipe_connect_poll(pipe), 1);
}

TEST_F(ConsolePipe, HandlesThatNameNoInstanceAreRefused) {
  open_pipe();
  ASSERT_GE(client(), 0);
  ASSERT_EQ(pipe_connect_poll(pipe), 1);
  char buf[16];
  for (int bad : {PIPE_INVALID, pipe + 1, 0}) {
    EXPECT_EQ(pipe_connect_poll(bad), 0) << bad;
    EXPECT_EQ(pipe_read_ex(bad, buf, sizeof buf, read_done), 0) << bad;
    EXPECT_EQ(pipe_write_ex(bad, buf, 1, write_done), 0) << bad;
    pipe_close(bad);
  }
  EXPECT_EQ(pipe_connect_poll(pipe), 1);
  EXPECT_EQ(pipe_read_ex(pipe, nullptr, 8, read_done), 0);
  EXPECT_EQ(pipe_create(nullptr, nullptr), PIPE_INVALID);
}

TEST_F(ConsolePipe, CompletionsRunOnlyInsideAnAlertableWait) {
  int c = console();
  client_send(c, "hello");
  char in[64] = {};
  ASSERT_EQ(pipe_read_ex(pipe, in, sizeof in, read_done), 1);
  EXPECT_EQ(reads.calls, 0);  // the message was there, yet nothing ran
  EXPECT_EQ(pipe_read_ex(pipe, in, sizeof in, read_done), 0);  // one read at a time
  plain_sleep(20);
  EXPECT_EQ(reads.calls, 0);

  const char out[] = "reply";
  ASSERT_EQ(pipe_write_ex(pipe, out, 5, write_done), 1);
  EXPECT_EQ(writes.calls, 0);
  EXPECT_EQ(pipe_write_ex(pipe, out, 5, write_done), 0);  // one write at a time

  alertable_wait(1000);
  if (reads.calls + writes.calls < 2) alertable_wait(1000);  // it returns once one has run
  EXPECT_EQ(reads.calls, 1);
  EXPECT_EQ(reads.error, 0);
  EXPECT_EQ(reads.bytes, 5u);
  EXPECT_EQ(reads.buffer, in);
  EXPECT_EQ(std::string(in, 5), "hello");
  EXPECT_EQ(writes.calls, 1);
  EXPECT_EQ(writes.buffer, out);

  EXPECT_EQ(pipe_run_completions(100), 0);  // nothing more to report
  EXPECT_EQ(reads.calls + writes.calls, 2);
}

TEST_F(ConsolePipe, MessageDuringAWaitEndsTheWait) {
  int c = console();
  char in[64];
  ASSERT_EQ(pipe_read_ex(pipe, in, sizeof in, read_done), 1);
  std::thread sender([c] {
    std::this_thread::sleep_for(milliseconds(100));
    send(c, "go", 2, MSG_NOSIGNAL);
  });
  auto t0 = clock_type::now();
  int ran = pipe_run_completions(2000);
  auto waited = clock_type::now() - t0;
  sender.join();
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(reads.calls, 1);
  EXPECT_EQ(reads.bytes, 2u);
  EXPECT_LT(waited, milliseconds(1500));
}

void on_alarm(int) {}

TEST_F(ConsolePipe, SignalsNeitherShortenNorStallAWait) {
  struct sigaction sa{}, old{};
  sa.sa_handler = on_alarm;  // no SA_RESTART: every tick interrupts the wait
  sigaction(SIGALRM, &sa, &old);
  itimerval tick{{0, 5000}, {0, 5000}}, off{};
  char in[64];
  for (bool with_read : {false, true}) {
    if (with_read) {
      console();
      ASSERT_EQ(pipe_read_ex(pipe, in, sizeof in, read_done), 1);
    }
    setitimer(ITIMER_REAL, &tick, nullptr);
    auto t0 = clock_type::now();
    int ran = pipe_run_completions(150);
    auto waited = clock_type::now() - t0;
    setitimer(ITIMER_REAL, &off, nullptr);
    EXPECT_EQ(ran, 0) << with_read;
    EXPECT_GE(waited, milliseconds(145)) << with_read;
  }
  sigaction(SIGALRM, &old, nullptr);
  EXPECT_EQ(reads.calls, 0);
}

TEST_F(ConsolePipe, LongerMessageIsCutAndItsRestIsNotTheNextMessage) {
  int c = console();
  std::string longer(300, 0);
  for (size_t i = 0; i < longer.size(); ++i) longer[i] = static_cast<char>('a' + i % 26);
  client_send(c, longer);
  client_send(c, "next");
  unsigned char in[128];
  std::memset(in, 0xEE, sizeof in);
  ASSERT_EQ(pipe_read_ex(pipe, in, 100, read_done), 1);
  ASSERT_TRUE(wait_until([] { return reads.calls == 1; }));
  EXPECT_EQ(reads.bytes, 100u);
  EXPECT_EQ(std::memcmp(in, longer.data(), 100), 0);
  EXPECT_EQ(in[100], 0xEE);  // nothing past the read size

  ASSERT_EQ(pipe_read_ex(pipe, in, 100, read_done), 1);
  ASSERT_TRUE(wait_until([] { return reads.calls == 2; }));
  EXPECT_EQ(reads.bytes, 4u);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(in), 4), "next");

  ASSERT_EQ(pipe_read_ex(pipe, in, 100, read_done), 1);
  EXPECT_EQ(pipe_run_completions(100), 0);
}

TEST_F(ConsolePipe, WriteArrivesAsOneMessageOfItsLength) {
  int c = console();
  for (size_t len : {size_t{1}, size_t{36}, size_t{1000}, size_t{60000}}) {
    std::vector<char> out(len);
    for (size_t i = 0; i < len; ++i) out[i] = static_cast<char>(i * 7 + len);
    writes = completion_record{};
    ASSERT_EQ(pipe_write_ex(pipe, out.data(), len, write_done), 1);
    ASSERT_TRUE(wait_until([] { return writes.calls == 1; })) << len;
    EXPECT_EQ(writes.error, 0);
    EXPECT_EQ(writes.bytes, len);
    std::vector<char> got(len + 100);
    ASSERT_EQ(client_recv(c, got.data(), got.size()), static_cast<ssize_t>(len));
    EXPECT_EQ(std::memcmp(got.data(), out.data(), len), 0) << len;
    EXPECT_EQ(client_recv(c, got.data(), got.size(), 0), -1) << len;  // nothing else
  }
}

TEST_F(ConsolePipe, WriteToAConsoleThatDoesNotReadWaitsForRoom) {
  int c = console();
  const std::string record(200, 'R');
  int completed = 0;
  bool stalled = false;
  for (int i = 0; i < 100000 && !stalled; ++i) {
    ASSERT_EQ(pipe_write_ex(pipe, record.data(), record.size(), write_done), 1);
    if (pipe_run_completions(0) == 1)
      ++completed;
    else
      stalled = true;
  }
  ASSERT_TRUE(stalled);
  EXPECT_EQ(pipe_run_completions(100), 0);  // no room: no completion, and no error either
  EXPECT_EQ(writes.calls, completed);
  EXPECT_EQ(writes.bytes, record.size());

  // Room for one message is enough: the write goes then, within the wait,
  // not only once the console has emptied its queue.
  char got[512];
  ssize_t first = 0;
  std::thread reader([&] {
    std::this_thread::sleep_for(milliseconds(100));
    first = client_recv(c, got, sizeof got, 0);
  });
  auto t0 = clock_type::now();
  int ran = pipe_run_completions(2000);
  auto waited = clock_type::now() - t0;
  reader.join();
  ASSERT_EQ(first, static_cast<ssize_t>(record.size()));
  EXPECT_EQ(ran, 1);
  EXPECT_LT(waited, milliseconds(1500));
  EXPECT_EQ(writes.calls, completed + 1);
  EXPECT_EQ(writes.bytes, record.size());
  int delivered = 1;
  while (client_recv(c, got, sizeof got, 0) == static_cast<ssize_t>(record.size())) ++delivered;
  EXPECT_EQ(delivered, completed + 1);  // every completed write arrived, none twice
}

TEST_F(ConsolePipe, ConsoleLeavingCompletesRequestsWithNoBytes) {
  int c = console();
  char in[64];
  ASSERT_EQ(pipe_read_ex(pipe, in, sizeof in, read_done), 1);
  shutdown(c, SHUT_RDWR);
  EXPECT_EQ(pipe_run_completions(2000), 1);
  EXPECT_EQ(reads.calls, 1);
  EXPECT_EQ(reads.bytes, 0u);
  EXPECT_EQ(reads.error, ECONNRESET);

  ASSERT_EQ(pipe_write_ex(pipe, "late", 4, write_done), 1);
  EXPECT_EQ(writes.calls, 0);
  EXPECT_EQ(pipe_run_completions(2000), 1);
  EXPECT_EQ(writes.calls, 1);
  EXPECT_EQ(writes.bytes, 0u);
  EXPECT_NE(writes.error, 0);
}

TEST_F(ConsolePipe, CloseDropsOutstandingRequests) {
  int c = console();
  client_send(c, "pending");
  char in[64];
  ASSERT_EQ(pipe_read_ex(pipe, in, sizeof in, read_done), 1);
  ASSERT_EQ(pipe_write_ex(pipe, "sent", 4, write_done), 1);
  EXPECT_EQ(client_recv(c, in, sizeof in), 4);  // done, but not yet reported
  pipe_close(pipe);
  pipe = PIPE_INVALID;
  EXPECT_EQ(pipe_run_completions(100), 0);
  EXPECT_EQ(reads.calls + writes.calls, 0);
}

// Routines as a console server writes them: the read asks for the next
// read, answers in a nested wait, or gives the pipe up.
char rearm_buffer[64];
int rearm_results[4];
void read_and_rearm(int error, size_t bytes, void *buffer) {
  read_done(error, bytes, buffer);
  if (reads.calls <= 4)
    rearm_results[reads.calls - 1] =
        pipe_read_ex(current_pipe, rearm_buffer, sizeof rearm_buffer, read_and_rearm);
}

void read_and_answer(int error, size_t bytes, void *buffer) {
  read_done(error, bytes, buffer);
  static const char answer[] = "answer";
  if (pipe_write_ex(current_pipe, answer, sizeof answer, write_done) != 1) return;
  for (int i = 0; i < 20 && writes.calls == 0; ++i) alertable_wait(100);
}

void close_pipe(int error, size_t bytes, void *buffer) {
  record(reads, error, bytes, buffer);
  pipe_close(current_pipe);
}

TEST_F(ConsolePipe, RoutinesMayRequestAgainWaitAgainOrClose) {
  int c = console();
  client_send(c, "one");
  client_send(c, "two");
  ASSERT_EQ(pipe_read_ex(pipe, rearm_buffer, sizeof rearm_buffer, read_and_rearm), 1);
  ASSERT_TRUE(wait_until([] { return reads.calls == 2; }));
  EXPECT_EQ(rearm_results[0], 1);
  EXPECT_EQ(rearm_results[1], 1);
  EXPECT_EQ(std::string(rearm_buffer, reads.bytes), "two");
  EXPECT_EQ(pipe_run_completions(50), 0);  // the third read waits for a message

  pipe_close(pipe);
  pipe = PIPE_INVALID;
  reads = completion_record{};
  c = console();
  client_send(c, "ask");
  char in[64];
  ASSERT_EQ(pipe_read_ex(pipe, in, sizeof in, read_and_answer), 1);
  ASSERT_TRUE(wait_until([] { return reads.calls == 1; }));
  EXPECT_EQ(writes.calls, 1);  // reported once, by the nested wait
  EXPECT_EQ(pipe_run_completions(50), 0);
  EXPECT_EQ(writes.calls, 1);
  char got[64];
  EXPECT_EQ(client_recv(c, got, sizeof got), 7);

  pipe_close(pipe);
  pipe = PIPE_INVALID;
  reads = writes = completion_record{};
  c = console();
  client_send(c, "bye");
  ASSERT_EQ(pipe_read_ex(pipe, in, sizeof in, close_pipe), 1);
  ASSERT_EQ(pipe_write_ex(pipe, "w", 1, close_pipe), 1);
  EXPECT_EQ(pipe_run_completions(1000), 1);
  EXPECT_EQ(reads.calls, 1);  // the first routine closed the pipe: the other was dropped
  EXPECT_EQ(pipe_run_completions(50), 0);
  EXPECT_EQ(reads.calls, 1);
  pipe = PIPE_INVALID;  // closed by the routine
}

// A console process running as uid; it keeps gid 0, so the socket's mode
// lets it connect and only the account check can turn it away. Exits 10
// when the server greeted it, 20 when the server hung up, 30 on neither,
// 40 when it could not connect at all.
pid_t start_console_as(uint32_t uid, const std::string &path) {
  pid_t pid = fork();
  if (pid != 0) return pid;
  if (setgroups(0, nullptr) != 0 || setuid(uid) != 0) _exit(50);
  int fd = connect_client(path);
  if (fd < 0) _exit(40);
  char buf[16];
  ssize_t n = client_recv(fd, buf, sizeof buf, 5000);
  if (n > 0) _exit(10);
  _exit(n == 0 || errno != 0 ? 20 : 30);
}

// Serves the pipe until the console process ends: accepts it if allowed
// and greets it. Its exit code, and whether the pipe took it.
int serve_console_process(int pipe, pid_t pid, bool &accepted) {
  accepted = false;
  int status = 0;
  for (int i = 0; i < 1000; ++i) {
    if (!accepted && pipe_connect_poll(pipe) == 1) {
      accepted = true;
      pipe_write_ex(pipe, "hello", 5, write_done);
    }
    pipe_run_completions(10);
    if (waitpid(pid, &status, WNOHANG) == pid)
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return -1;
}

TEST_F(ConsolePipe, PeerNotNamedIsRefusedAndTheInstanceKeepsListening) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a console as another uid";
  if (!getpwuid(NOBODY)) GTEST_SKIP() << "no uid 65534 on this system";
  ASSERT_EQ(chmod(install.root.c_str(), 0750), 0);  // gid 0 may reach the runtime folder

  // Default accounts: root and this process's account, not nobody.
  open_pipe();
  bool accepted = false;
  EXPECT_EQ(serve_console_process(pipe, start_console_as(NOBODY, path), accepted), 20);
  EXPECT_FALSE(accepted);
  EXPECT_TRUE(logged("uid 65534")) << (log_lines.empty() ? "" : log_lines.back());
  ASSERT_GE(client(), 0) << strerror(errno);  // still listening, and root is let in
  EXPECT_EQ(pipe_connect_poll(pipe), 1);
  pipe_close(pipe);
  pipe = PIPE_INVALID;

  // Only nobody named: root is turned away and nobody let in.
  open_pipe("nobody");
  int root_console = client();
  ASSERT_GE(root_console, 0);
  EXPECT_EQ(pipe_connect_poll(pipe), 0);
  char buf[8];
  ssize_t n = client_recv(root_console, buf, sizeof buf);  // hung up on
  EXPECT_TRUE(n == 0 || (n < 0 && errno == ECONNRESET)) << n << ' ' << strerror(errno);
  EXPECT_TRUE(logged("uid 0"));
  EXPECT_EQ(serve_console_process(pipe, start_console_as(NOBODY, path), accepted), 10);
  EXPECT_TRUE(accepted);
}

TEST(PipeAccounts, NamesAndGroups) {
  if (!getpwnam("nobody") || !getgrnam("nogroup")) GTEST_SKIP() << "not a Debian account set";
  const uint32_t UNKNOWN = 54321;
  struct {
    const char *accounts;
    uint32_t uid, gid;
    int allowed;
  } cases[] = {
      {"root", 0, 0, 1},
      {"root", NOBODY, NOGROUP, 0},
      {" root , nobody ", NOBODY, NOGROUP, 1},
      {" root , nobody ", 0, 0, 1},
      {"\troot\t,,", 0, 0, 1},
      {"nobody", 0, 0, 0},  // a list replaces the default, root included
      {"Root", 0, 0, 0},
      {"root nobody", 0, 0, 0},  // one entry, not two names
      {"nobody", UNKNOWN, UNKNOWN, 0},
      {"0", 0, 0, 0},  // numbers are not names
      {"65534", NOBODY, NOGROUP, 0},
      {"@0", 0, 0, 0},
      {"@root", 0, 0, 1},
      {"@root", NOBODY, 0, 1},  // the peer's own group
      {"@root", NOBODY, NOGROUP, 0},
      {"@nogroup", NOBODY, NOGROUP, 1},
      {"@nogroup", NOBODY, 0, 1},  // nobody's group in the database, whatever the peer's
      {"@nogroup", UNKNOWN, NOGROUP, 1},
      {"@nogroup", UNKNOWN, 0, 0},
      {"@nogroup", 0, 0, 0},
      {"@nobody", NOBODY, NOGROUP, 0},  // a user name is not a group
      {"@", 0, 0, 0},
      {"no-such-account-here", 0, 0, 0},
      {"@no-such-group-here, root", 0, 0, 1},
  };
  for (const auto &c : cases)
    EXPECT_EQ(pipe_account_allowed(c.accounts, c.uid, c.gid), c.allowed)
        << '"' << c.accounts << "\" uid " << c.uid << " gid " << c.gid;
}

TEST(PipeAccounts, NoListMeansRootAndThisProcessAccount) {
  const uint32_t me = geteuid();
  for (const char *accounts : {static_cast<const char *>(nullptr), "", " ", " , "}) {
    const char *shown = accounts ? accounts : "(null)";
    EXPECT_EQ(pipe_account_allowed(accounts, 0, 0), 1) << shown;
    EXPECT_EQ(pipe_account_allowed(accounts, me, 12345), 1) << shown;
    EXPECT_EQ(pipe_account_allowed(accounts, NOBODY, 0), me == NOBODY ? 1 : 0) << shown;
  }
}

TEST(PipeAccounts, SupplementaryMembersOfAGroup) {
  // A group with a member whose own primary group is another one.
  std::string group_name, member;
  gid_t group_gid = 0;
  setgrent();
  while (const group *g = getgrent()) {
    for (char **m = g->gr_mem; m && *m && member.empty(); ++m) {
      const passwd *pw = getpwnam(*m);
      if (pw && pw->pw_gid != g->gr_gid) {
        group_name = g->gr_name;
        group_gid = g->gr_gid;
        member = *m;
      }
    }
    if (!member.empty()) break;
  }
  endgrent();
  if (member.empty()) GTEST_SKIP() << "no group here has a supplementary member";
  const passwd *pw = getpwnam(member.c_str());
  ASSERT_NE(pw, nullptr);
  const std::string entry = "@" + group_name;
  EXPECT_EQ(pipe_account_allowed(entry.c_str(), pw->pw_uid, pw->pw_gid), 1)
      << entry << ' ' << member;
  if (group_gid != NOGROUP) {  // nobody is in no group but its own
    EXPECT_EQ(pipe_account_allowed(entry.c_str(), NOBODY, NOGROUP), 0);
  }
}

}  // namespace
