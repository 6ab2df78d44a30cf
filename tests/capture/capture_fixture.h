// Shared pieces of the capture tests: the device handle pointed at one end
// of a socketpair (the test holds the driver's end), an err.log of the
// test's own, and a stand-in systemctl for the driver service.
#pragma once
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "device/channel.h"
#include "capture/events.h"
#include "platform/device.h"
#include "service/kwmon.h"
#include "base/logit.h"
#include "support/temp_install.h"

// The monitor's device handle on one end of a SEQPACKET socketpair; the
// test plays the driver on the other end.
class device_pair_test : public ::testing::Test {
 protected:
  temp_install inst{false};
  int driver_fd = -1;

  void SetUp() override {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
    device_attach(fds[0]);
    driver_fd = fds[1];
    verbose = 0;
    access_tick_count = 0;
    err_log = logit_init((inst.install_dir + "err.log").c_str(), 1);
    ASSERT_NE(err_log, nullptr);
  }

  void TearDown() override {
    device_attach(DEVICE_INVALID);
    if (driver_fd >= 0) close(driver_fd);
    logit_close(&err_log);
    verbose = 0;
    access_tick_count = 0;
  }

  // The driver goes away.
  void close_driver() {
    close(driver_fd);
    driver_fd = -1;
  }

  void driver_send(const std::vector<uint8_t> &bytes) const {
    ASSERT_EQ(send(driver_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }

  // Every packet the monitor has written so far.
  std::vector<std::vector<uint8_t>> driver_received() const {
    std::vector<std::vector<uint8_t>> out;
    for (;;) {
      pollfd p{driver_fd, POLLIN, 0};
      if (poll(&p, 1, 0) <= 0 || !(p.revents & POLLIN)) return out;
      uint8_t buf[512];
      ssize_t n = recv(driver_fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) return out;
      out.emplace_back(buf, buf + n);
    }
  }

  std::string err_text() const { return inst.read_file("err.log"); }
};

inline size_t count_of(const std::string &text, const std::string &part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// A systemctl stand-in: logs its arguments to <dir>/calls, reports the
// driver unit's LoadState from <dir>/loadstate ("loaded" at first) and
// ActiveState=active, and accepts start and stop.
struct driver_systemctl {
  std::string dir;
  std::string path;

  explicit driver_systemctl(const temp_install &inst)
      : dir(inst.root + "/fakectl"), path(dir + "/systemctl") {
    std::filesystem::create_directories(dir);
    write_whole_file(path,
                     "#!/bin/sh\n"
                     "d='" + dir + "'\n"
                     "printf '%s\\n' \"$*\" >> \"$d/calls\"\n"
                     "case \"$1\" in\n"
                     "show)\n"
                     "  case \"$3\" in\n"
                     "  LoadState) echo \"LoadState=$(cat \"$d/loadstate\")\" ;;\n"
                     "  ActiveState) echo ActiveState=active ;;\n"
                     "  *) echo \"$3=\" ;;\n"
                     "  esac ;;\n"
                     "esac\n"
                     "exit 0\n",
                     true);
    set_load_state("loaded");
  }

  void set_load_state(const std::string &state) const {
    write_whole_file(dir + "/loadstate", state + "\n");
  }
  std::string calls() const { return read_whole_file(dir + "/calls"); }
  std::string env() const { return "VANTREL_SYSTEMCTL=" + path; }
};
