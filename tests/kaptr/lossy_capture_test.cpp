// kaptr on a capture taken behind a bad link: captures/http_lossy.pcap was
// recorded at the server's side of a wire that lost 5% of the
// workstation's frames and held a quarter back behind the next
// (make_captures.sh, lossy_relay.py), so the file holds retransmissions,
// segments out of order and requests in two or three segments. Its
// requests, as the server logged them, are in captures/http_lossy.targets.
// Nearly every one must come out as a 'W' record, none twice, and nothing
// that is no request.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern char **environ;

namespace {

const std::string CAPTURES = std::string(KAPTR_TEST_DIR) + "/captures/";
const std::string KAPTR = std::string(KAPTR_BIN_DIR) + "/kaptr";
constexpr auto HANG_GUARD = std::chrono::seconds(60);

const std::string WORKSTATION = "10.77.0.6";
const std::string WORKSTATION_MAC = "02:00:00:00:00:06";
const std::string SERVER = "10.88.0.82";
// The connections the capture holds: ws4's SYNs
// (tcpdump -r http_lossy.pcap 'src 10.77.0.6 and tcp[13]&2!=0').
constexpr size_t CONNECTIONS = 44;

struct run_result {
  bool finished = false;
  int status = 0;
  std::string out, log, error;
};

// kaptr --read FILE --print, with a registry path that does not exist so
// that the machine's settings do not reach it.
run_result run_kaptr(const std::string &capture) {
  run_result r;
  std::vector<std::string> args = {KAPTR, "--read", capture, "--print"};
  std::vector<char *> argv;
  for (std::string &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text;
  for (char **e = environ; *e; ++e)
    if (std::strncmp(*e, "VANTREL_REGISTRY=", 17) != 0) env_text.emplace_back(*e);
  env_text.push_back("VANTREL_REGISTRY=" + testing::TempDir() + "kaptr-lossy-no-registry.reg");
  std::vector<char *> envp;
  for (std::string &e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    r.error = std::string("pipe: ") + std::strerror(errno);
    return r;
  }
  const std::string log_path = testing::TempDir() + "kaptr-lossy.log";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log_path.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, KAPTR.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    r.error = "cannot start " + KAPTR + ": " + std::strerror(rc);
    return r;
  }
  const auto deadline = std::chrono::steady_clock::now() + HANG_GUARD;
  char buf[65536];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p = {fds[0], POLLIN, 0};
    const int n = poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    const ssize_t got = read(fds[0], buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      r.finished = true;
      break;
    }
    r.out.append(buf, static_cast<size_t>(got));
  }
  close(fds[0]);
  if (!r.finished) kill(pid, SIGKILL);
  while (waitpid(pid, &r.status, 0) < 0 && errno == EINTR) {
  }
  std::ifstream in(log_path);
  std::stringstream text;
  text << in.rdbuf();
  r.log = text.str();
  unlink(log_path.c_str());
  return r;
}

std::vector<std::string> words(const std::string &line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

TEST(LossyCapture, NearlyEveryRequestOnceAndNothingElse) {
  std::map<std::string, int> wanted;  // target -> how many times the server got it
  size_t requests = 0;
  {
    std::ifstream in(CAPTURES + "http_lossy.targets");
    ASSERT_TRUE(in) << "cannot read http_lossy.targets";
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) {
        ++wanted[line];
        ++requests;
      }
  }
  ASSERT_GE(requests, 100u) << "http_lossy.targets holds too few requests to judge by";

  const run_result r = run_kaptr(CAPTURES + "http_lossy.pcap");
  SCOPED_TRACE("kaptr's log:\n" + r.log);
  ASSERT_TRUE(r.error.empty()) << r.error;
  ASSERT_TRUE(r.finished) << "kaptr did not finish reading http_lossy.pcap";
  ASSERT_TRUE(WIFEXITED(r.status)) << "kaptr died of a signal";
  EXPECT_EQ(WEXITSTATUS(r.status), 0);

  size_t found = 0, connections = 0;
  std::istringstream out(r.out);
  for (std::string line; std::getline(out, line);) {
    const std::vector<std::string> w = words(line);
    if (w.size() < 7) continue;
    if (w[0] == "N" && w[2] == WORKSTATION) ++connections;
    if (w[0] != "W") continue;
    EXPECT_EQ(w[1], "21") << line;
    EXPECT_EQ(w[2], WORKSTATION) << line;
    EXPECT_EQ(w[3], SERVER) << line;
    EXPECT_EQ(w[4], WORKSTATION_MAC) << line;
    EXPECT_EQ(w[5], "80") << line;
    // A target the server did not get, or got fewer times: a request made
    // up from pieces of others, or one reported twice from its copies.
    auto it = wanted.find(w[6]);
    if (it == wanted.end() || it->second == 0) {
      ADD_FAILURE() << "a request the server did not get (or not so often): " << line;
      continue;
    }
    --it->second;
    ++found;
  }
  std::string missed;
  for (const auto &[target, left] : wanted)
    for (int i = 0; i < left; ++i) missed += "\n  " + target;
  // At least 99 in a hundred; one lost in 150 is allowed, two are not.
  EXPECT_GE(found * 100, requests * 99)
      << found << " of " << requests << " requests reported; missing:" << missed;
  EXPECT_EQ(connections, CONNECTIONS) << "'N' records of the workstation's connections";
}

}  // namespace
