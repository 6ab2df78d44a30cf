// What the monitor makes on disk is for its account and its group: started
// from a shell whose umask is 000, its logs are still 0640 and it runs
// with a umask of 027.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "support/running_monitor.h"

namespace {

std::string mode_text(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// The mode of a file, or "missing".
std::string file_mode(const std::string &path) {
  struct stat st{};
  if (stat(path.c_str(), &st) != 0) return "missing";
  return mode_text(st.st_mode);
}

// The "Umask:" line of a process's status.
std::string process_umask(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("Umask:", 0) == 0) return line.substr(line.find_first_not_of(" \t", 6));
  return "none";
}

using monitor_files = running_monitor_test;

TEST_F(monitor_files, LogsAreMode0640AndTheUmaskIs027WhateverTheStartingUmask) {
  const mode_t before = umask(0);  // inherited by the monitor
  start();
  umask(before);
  web("198.51.100.7", "203.0.113.5", "/page");
  settle();
  for (const char *log : {"err.log", "charge.log"}) {
    SCOPED_TRACE(log);
    EXPECT_EQ(file_mode(t.install_dir + log), "0640");
  }
  EXPECT_EQ(process_umask(mon->pid), "0027");
}

}  // namespace
