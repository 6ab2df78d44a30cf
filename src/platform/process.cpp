// Running a helper program (systemctl) directly, without a shell, so that
// nothing in its arguments is ever interpreted.
#include "platform/process.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

namespace {

// Reads until end of file; false on a read error.
bool read_all(int fd, std::string *out) {
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      if (out) out->append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n == 0) return true;
    if (errno == EINTR) continue;
    return false;
  }
}

pid_t wait_child(pid_t pid, int *status) {
  for (;;) {
    pid_t r = waitpid(pid, status, 0);
    if (r >= 0 || errno != EINTR) return r;
  }
}

}  // namespace

int run_program(const std::vector<std::string> &argv, std::string *out) {
  if (argv.empty() || argv[0].empty()) return -1;
  if (out) out->clear();

  // Everything the child needs is prepared before fork: between fork and
  // exec only async-signal-safe calls are allowed (other threads may hold
  // the allocator's locks).
  std::vector<char *> args;
  args.reserve(argv.size() + 1);
  for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  const bool search_path = argv[0].find('/') == std::string::npos;

  int out_pipe[2] = {-1, -1};
  if (out && pipe2(out_pipe, O_CLOEXEC) != 0) return -1;
  // Carries the exec failure's errno back; closed by a successful exec.
  int err_pipe[2];
  if (pipe2(err_pipe, O_CLOEXEC) != 0) {
    if (out) {
      close(out_pipe[0]);
      close(out_pipe[1]);
    }
    return -1;
  }

  pid_t pid = fork();
  if (pid < 0) {
    if (out) {
      close(out_pipe[0]);
      close(out_pipe[1]);
    }
    close(err_pipe[0]);
    close(err_pipe[1]);
    return -1;
  }
  if (pid == 0) {
    // The monitor blocks its stop and console signals for its waiting
    // threads; the helper must get them with their default actions.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGINT, SIG_DFL);
    signal(SIGQUIT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    signal(SIGPIPE, SIG_DFL);
    if (out) dup2(out_pipe[1], STDOUT_FILENO);  // dup2 clears close-on-exec
    if (search_path)
      execvp(args[0], args.data());
    else
      execv(args[0], args.data());
    int e = errno;
    ssize_t ignored = write(err_pipe[1], &e, sizeof e);
    (void)ignored;
    _exit(127);
  }

  close(err_pipe[1]);
  bool read_ok = true;
  if (out) {
    close(out_pipe[1]);
    read_ok = read_all(out_pipe[0], out);
    close(out_pipe[0]);
  }
  int exec_errno = 0;
  ssize_t got;
  do {
    got = read(err_pipe[0], &exec_errno, sizeof exec_errno);
  } while (got < 0 && errno == EINTR);
  close(err_pipe[0]);

  int status = 0;
  if (wait_child(pid, &status) != pid) return -1;
  if (got == static_cast<ssize_t>(sizeof exec_errno)) return -1;  // never ran
  if (!read_ok) return -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}
