// A program started as a child for an end-to-end test, with its standard
// output and error merged and collected.
#pragma once
#include <sys/types.h>

#include <string>
#include <vector>

struct child_process {
  pid_t pid = -1;
  int out_fd = -1;
  std::string output;  // everything read so far
  int status = -1;     // exit code once it has ended (128 + signal when killed)

  child_process() = default;
  child_process(const child_process &) = delete;
  child_process &operator=(const child_process &) = delete;
  child_process(child_process &&other) noexcept;
  ~child_process();  // kills it when still running

  // Starts program with args; env entries ("NAME=value") are added to this
  // process's environment. With own_netns the child gets an empty network
  // namespace of its own, so its name lookups stay on the machine.
  static child_process start(const std::string &program, const std::vector<std::string> &args,
                             const std::vector<std::string> &env, bool own_netns = true);

  // Reads output until it holds text; false after timeout_ms.
  bool wait_output(const std::string &text, int timeout_ms = 5000);
  // Reads what is available for up to ms.
  void pump(int ms);
  void signal(int sig) const;
  // Waits for the end; the exit code, or -1 after timeout_ms (then killed).
  int wait_exit(int timeout_ms = 10000);
};

// The monitor program of this build.
std::string monitor_binary();
std::string admin_binary();
