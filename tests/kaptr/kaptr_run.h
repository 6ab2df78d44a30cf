// kaptr run on a capture for the tests that compare what it prints:
// kaptr --read FILE --print [options...], its standard output collected and
// its log kept, and the helpers to read both.
#pragma once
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
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern char **environ;

namespace kaptr_run {

inline const std::string CAPTURES = std::string(KAPTR_TEST_DIR) + "/captures/";
inline const std::string KAPTR = std::string(KAPTR_BIN_DIR) + "/kaptr";
// Only there so that a hung driver fails the case instead of the run.
constexpr auto HANG_GUARD = std::chrono::seconds(60);

struct run_result {
  bool started = false;
  bool finished = false;
  int status = 0;
  std::string out;
  std::string log;    // its standard error, shown when the case fails
  std::string error;  // why it did not start
};

inline std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline std::vector<std::string> words(const std::string &line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// kaptr --read CAPTURE --print OPTIONS..., its log kept in the test's
// temporary folder as NAME.log until it is read. It is given a registry
// path that does not exist, so that settings of the machine the tests run
// on do not reach it.
inline run_result run_kaptr(const std::string &capture, const std::vector<std::string> &options,
                            const std::string &name) {
  run_result r;
  std::vector<std::string> args = {KAPTR, "--read", capture, "--print"};
  args.insert(args.end(), options.begin(), options.end());
  std::vector<char *> argv;
  for (std::string &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_text;
  for (char **e = environ; *e; ++e)
    if (std::strncmp(*e, "VANTREL_REGISTRY=", 17) != 0) env_text.emplace_back(*e);
  env_text.push_back("VANTREL_REGISTRY=" + testing::TempDir() + name + "-no-registry.reg");
  std::vector<char *> envp;
  for (std::string &e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    r.error = std::string("pipe: ") + std::strerror(errno);
    return r;
  }
  const std::string log_path = testing::TempDir() + name + ".log";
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
  r.started = true;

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
  r.log = read_file(log_path);
  unlink(log_path.c_str());
  return r;
}

}  // namespace kaptr_run
