// The golden captures served on the device socket, as a monitor gets them:
// kaptr --read CAPTURE with a session that asks for the IPv6 forms gives
// exactly the expected records (each record's bytes written as --print
// writes them); a session that asks for none gets the same without the
// records of IPv6 accesses, which the driver counts as ipv6-unasked. So
// the IPv6 record form of every access in the real captures is what the
// golden files say, and an IPv4 monitor is never sent one.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kaptr_run.h"
#include "proto/device_records.h"
#include "serve/record_text.h"

namespace {

using namespace std::chrono_literals;
using kaptr_run::CAPTURES;
using kaptr_run::KAPTR;
using kaptr_run::read_file;
using kaptr_run::words;

struct golden {
  std::string name, capture, expected;
};

// gtest names the case by this instead of dumping its bytes.
void PrintTo(const golden &g, std::ostream *os) { *os << g.name; }

// The cases of TESTLIST that take no options (options change what --print
// shows, not what a session gets).
std::vector<golden> load_goldens() {
  std::vector<golden> out;
  std::istringstream in(read_file(CAPTURES + "TESTLIST"));
  for (std::string line; std::getline(in, line);) {
    const std::vector<std::string> w = words(line);
    if (w.size() == 3 && w[0][0] != '#') out.push_back({w[0], w[1], w[2]});
  }
  return out;
}

std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.rfind("U ", 0) != 0) out.push_back(line);
  return out;
}

// An IPv6 access's line: its client address has a ':'.
bool ipv6_line(const std::string &line) {
  const std::vector<std::string> w = words(line);
  return w.size() > 2 && w[2].find(':') != std::string::npos;
}

class GoldenSocketTest : public testing::TestWithParam<golden> {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kaptr-golden-socket-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (fd >= 0) close(fd);
    unlink((dir + "/KAPTR").c_str());
    unlink((dir + "/kaptr.err").c_str());
    rmdir(dir.c_str());
  }

  // kaptr --read on the capture, its socket in dir, its log in kaptr.err.
  void start(const std::string &capture) {
    pid = fork();
    if (pid == 0) {
      const int e = open((dir + "/kaptr.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int null = open("/dev/null", O_RDWR);
      dup2(null, 0);
      dup2(null, 1);
      dup2(e, 2);
      setenv("VANTREL_REGISTRY", (dir + "/no-registry.reg").c_str(), 1);
      setenv("VANTREL_RUNTIME_DIR", dir.c_str(), 1);
      execl(KAPTR.c_str(), KAPTR.c_str(), "--read", capture.c_str(), static_cast<char *>(nullptr));
      _exit(127);
    }
  }

  bool connect_socket() {
    const std::string path = dir + "/KAPTR";
    for (int i = 0; i < 500; ++i) {
      sockaddr_un sa{};
      sa.sun_family = AF_UNIX;
      std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
      fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
      if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0) return true;
      close(fd);
      fd = -1;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  std::vector<uint8_t> receive(int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return {};
    std::vector<uint8_t> buf(512);
    const ssize_t n = recv(fd, buf.data(), buf.size(), 0);
    buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return buf;
  }

  void send_bytes(const uint8_t *p, size_t n) {
    ASSERT_EQ(send(fd, p, n, MSG_NOSIGNAL), static_cast<ssize_t>(n));
  }

  // A session asking for forms: the filter on, DEV_INIT, DEV_READY; every
  // record of the file as its line (U left out), once the log says the
  // file is read and nothing more comes. The session then leaves and
  // kaptr ends.
  std::vector<std::string> session(const std::string &capture, uint32_t forms) {
    start(capture);
    EXPECT_TRUE(connect_socket()) << "no socket";
    if (fd < 0) return {};
    uint8_t control[DEVICE_CONTROL_SIZE], cmd[DEVICE_COMMAND_SIZE];
    encode_device_control(control, DEV_IOCTL_SET_FILTER, FILTER_PROMISCUOUS);
    send_bytes(control, sizeof control);
    EXPECT_EQ(receive(3000).size(), DEVICE_ANSWER_SIZE) << "no filter answer";
    encode_device_init(cmd, forms);
    send_bytes(cmd, sizeof cmd);
    encode_device_command(cmd, DEV_READY, nullptr);
    send_bytes(cmd, sizeof cmd);

    std::vector<std::string> lines;
    bool read = false;
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < end) {
      const std::vector<uint8_t> rec = receive(read ? 300 : 50);
      if (rec.empty()) {
        if (read) break;
        read = read_file(dir + "/kaptr.err").find("end of capture:") != std::string::npos;
        continue;
      }
      const std::string line = record_text(rec.data(), rec.size());
      if (line.rfind("U ", 0) != 0) lines.push_back(line);
    }
    EXPECT_TRUE(read) << "kaptr did not end reading " << capture;
    close(fd);
    fd = -1;
    int status = 0;
    for (int i = 0; i < 500 && waitpid(pid, &status, WNOHANG) == 0; ++i)
      std::this_thread::sleep_for(10ms);
    if (waitpid(pid, &status, WNOHANG) == 0) {
      ADD_FAILURE() << "kaptr did not end once the monitor left";
    } else {
      pid = -1;
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "kaptr's status " << status;
    }
    return lines;
  }

  // The number after "ipv6-unasked" in kaptr's counts at exit.
  long unasked() {
    const std::string log = read_file(dir + "/kaptr.err");
    const size_t at = log.rfind("ipv6-unasked ");
    return at == std::string::npos ? -1 : std::strtol(log.c_str() + at + 13, nullptr, 10);
  }

  std::string dir;
  pid_t pid = -1;
  int fd = -1;
};

TEST_P(GoldenSocketTest, IPv6FormsAskedGiveTheGoldenRecords) {
  const golden &g = GetParam();
  const std::vector<std::string> expected = lines_of(read_file(CAPTURES + g.expected));
  ASSERT_FALSE(expected.empty()) << "cannot read " << g.expected;
  EXPECT_EQ(session(CAPTURES + g.capture, DEV_FORM_IPV6), expected)
      << "kaptr's log:\n" << read_file(dir + "/kaptr.err");
  EXPECT_EQ(unasked(), 0);
}

TEST_P(GoldenSocketTest, NoFormsAskedLeaveTheIPv6RecordsOut) {
  const golden &g = GetParam();
  std::vector<std::string> expected;
  long ipv6 = 0;
  for (const std::string &line : lines_of(read_file(CAPTURES + g.expected))) {
    if (ipv6_line(line))
      ++ipv6;
    else
      expected.push_back(line);
  }
  ASSERT_FALSE(expected.empty()) << "cannot read " << g.expected;
  EXPECT_EQ(session(CAPTURES + g.capture, 0), expected)
      << "kaptr's log:\n" << read_file(dir + "/kaptr.err");
  EXPECT_EQ(unasked(), ipv6) << "IPv6 records counted as not asked for";
}

std::string case_name(const testing::TestParamInfo<golden> &info) {
  std::string name = info.param.name;
  for (char &ch : name)
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return name;
}

INSTANTIATE_TEST_SUITE_P(Captures, GoldenSocketTest, testing::ValuesIn(load_goldens()), case_name);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(GoldenSocketTest);

}  // namespace
