#include "support/monitor_process.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

std::string monitor_binary() { return std::string(VANTREL_BIN_DIR) + "/vantrel-monitor"; }
std::string admin_binary() { return std::string(VANTREL_BIN_DIR) + "/vantrel-admin"; }

child_process::child_process(child_process &&o) noexcept
    : pid(o.pid), out_fd(o.out_fd), output(std::move(o.output)), status(o.status) {
  o.pid = -1;
  o.out_fd = -1;
}

child_process::~child_process() {
  if (pid > 0) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  if (out_fd >= 0) close(out_fd);
}

child_process child_process::start(const std::string &program, const std::vector<std::string> &args,
                                   const std::vector<std::string> &env, bool own_netns) {
  // Everything the child needs is made before the fork: the tests run
  // threads (the scripted driver), and a child of a threaded process may
  // call nothing that allocates before exec, or it can hang on a lock
  // another thread held at the fork.
  std::vector<std::string> environment;
  for (char **e = environ; *e; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto &kv : env)
      if (kv.substr(0, kv.find('=')) == name) replaced = true;
    if (!replaced) environment.push_back(entry);
  }
  for (const auto &kv : env) environment.push_back(kv);
  std::vector<char *> envp;
  for (auto &e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char *> argv;
  argv.push_back(const_cast<char *>(program.c_str()));
  for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);

  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    dup2(fds[1], 1);
    dup2(fds[1], 2);
    if (own_netns && unshare(CLONE_NEWNET) != 0) _exit(126);
    // Signals blocked by the test runner must not leak into the child.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  close(fds[1]);
  child_process c;
  c.pid = pid;
  c.out_fd = fds[0];
  return c;
}

void child_process::pump(int ms) {
  if (out_fd < 0) return;
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    end - std::chrono::steady_clock::now())
                                    .count());
    if (left < 0) left = 0;
    pollfd p{out_fd, POLLIN, 0};
    int r = poll(&p, 1, left);
    if (r <= 0) return;
    char buf[4096];
    ssize_t n = read(out_fd, buf, sizeof buf);
    if (n <= 0) {
      close(out_fd);
      out_fd = -1;
      return;
    }
    output.append(buf, static_cast<size_t>(n));
    if (left == 0) return;
  }
}

bool child_process::wait_output(const std::string &text, int timeout_ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (output.find(text) == std::string::npos) {
    if (out_fd < 0 || std::chrono::steady_clock::now() >= end) return false;
    pump(50);
  }
  return true;
}

void child_process::signal(int sig) const {
  if (pid > 0) kill(pid, sig);
}

int child_process::wait_exit(int timeout_ms) {
  if (pid <= 0) return status;
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    int st = 0;
    pid_t r = waitpid(pid, &st, WNOHANG);
    if (r == pid) {
      pid = -1;
      status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      pump(50);
      return status;
    }
    if (std::chrono::steady_clock::now() >= end) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      pid = -1;
      return -1;
    }
    pump(20);
  }
}
