// A running `vantrel-monitor -debug` for end-to-end tests: a throw-away
// installation whose local network is 198.51.100.0/24, a scripted driver,
// web records in, rows polled out. On a failure the monitor's output and
// err.log are shown; a monitor still running at the end is stopped and
// must end with its clean exit status (a sanitizer finding changes it).
#pragma once
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <string>

#include "proto/device_records.h"
#include "support/monitor_process.h"
#include "support/scripted_driver.h"
#include "support/temp_install.h"

class running_monitor_test : public ::testing::Test {
 protected:
  temp_install t;
  std::unique_ptr<scripted_driver> drv;
  std::unique_ptr<child_process> mon;
  long long markers_ = 0;

  static constexpr const char *MAC = "00a0c9112233";

  void SetUp() override {
    t.sql("insert into IPLicMask (Mask, Type) values ('198.051.100.XXX', 0)");
  }

  void TearDown() override {
    if (mon && mon->pid > 0 && mon->status < 0) stop();
    if (HasFailure()) {
      const std::string out = mon ? mon->output : std::string();
      std::cerr << "---- monitor output (last 4000 bytes)\n"
                << out.substr(out.size() > 4000 ? out.size() - 4000 : 0) << "\n---- err.log\n"
                << t.read_file("err.log") << "\n";
    }
  }

  void start() {
    drv = std::make_unique<scripted_driver>(t.runtime_dir + "/KAPTR");
    mon = std::make_unique<child_process>(
        child_process::start(monitor_binary(), {"-debug"}, t.env()));
    ASSERT_TRUE(drv->wait_for(is_command_code(DEV_READY), 15000)) << "no DEV_READY";
  }

  // 1 is the clean stop.
  void stop() {
    mon->signal(SIGINT);
    EXPECT_EQ(mon->wait_exit(15000), 1) << "did not end cleanly";
  }

  void web(const std::string &client, const std::string &site, const std::string &text,
           int status = 21, int port = 80) {
    drv->queue_record(make_access_record('W', static_cast<uint16_t>(status), client, site, MAC,
                                         static_cast<uint16_t>(port), text));
  }

  // The store's rows; a fixture on another store reads them there.
  virtual long long q(const std::string &query) { return t.query_int(query); }

  // Polls the store (keeping the monitor's output drained) until the query
  // gives the value; false after the timeout.
  bool wait_value(const std::string &query, long long value, int timeout_ms = 10000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      if (q(query) == value) return true;
      if (std::chrono::steady_clock::now() > end) return false;
      mon->pump(20);
    }
  }

  // Everything queued so far has been handled once an access queued after
  // it is in XRef: the monitor takes records strictly in order.
  void settle() {
    web("198.51.100.250", "203.0.113.250", "/marker");
    ASSERT_TRUE(wait_value("select count(*) from XRef x join Sites s on s.SiteId = x.SiteId "
                           "where s.SiteAddress = '203.0.113.250'",
                           ++markers_))
        << "the marker access was not recorded";
  }
};
