// The driver channel end to end: `vantrel-monitor -debug` as a child, the
// scripted driver serving its device socket, a stand-in systemctl for the
// driver's service.
#include <mqueue.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "device/channel.h"
#include "capture/capture_fixture.h"
#include "support/monitor_process.h"
#include "support/scripted_driver.h"
#include "support/temp_install.h"

namespace {

constexpr int START_MS = 15000;

class DeviceEndToEnd : public ::testing::Test {
 protected:
  temp_install inst;
  driver_systemctl ctl{inst};
  std::optional<child_process> monitor;

  // Queues outlive the monitor that made them; each costs the user's
  // queue budget until it is removed.
  void TearDown() override {
    monitor.reset();
    for (const char *q : {"KWMONCMDQ", "RAZURIR"}) mq_unlink(("/" + inst.mq_prefix + q).c_str());
  }

  std::string driver_path() const { return inst.runtime_dir + "/KAPTR"; }

  void start_monitor() {
    std::vector<std::string> env = inst.env();
    env.push_back(ctl.env());
    monitor.emplace(child_process::start(monitor_binary(), {"-debug"}, env));
  }

  std::string err_text() const { return inst.read_file("err.log"); }

  // Waits until err.log holds text.
  bool wait_log(const std::string &text, int timeout_ms = 5000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (err_text().find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() >= end) return false;
      monitor->pump(20);
    }
    return true;
  }

  bool wait_calls(const std::string &text, int timeout_ms = 5000) const {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (ctl.calls().find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  void stop_monitor() {
    monitor->signal(SIGINT);
    EXPECT_NE(monitor->wait_exit(10000), -1) << monitor->output;
  }

  // Index of the first packet from `from` on that matches.
  static size_t find_packet(const std::vector<driver_packet> &p, const packet_match &m,
                            size_t from = 0) {
    for (size_t i = from; i < p.size(); ++i)
      if (m(p[i])) return i;
    return p.size();
  }
};

TEST_F(DeviceEndToEnd, StartUpAndShutDownSequence) {
  scripted_driver drv(driver_path());
  start_monitor();
  ASSERT_TRUE(drv.wait_for(is_command_code(DEV_READY), START_MS)) << monitor->output;

  auto p = drv.packets();
  ASSERT_GE(p.size(), 4u);
  EXPECT_TRUE(is_filter_request(p[0]));
  EXPECT_EQ(filter_value(p[0]), FILTER_PROMISCUOUS);
  EXPECT_EQ(command_code(p[1]), DEV_INIT);
  EXPECT_EQ(command_code(p[2]), DEV_LOCAL_ADDRESS);
  EXPECT_EQ(command_argument_ip(p[2]), "198.51.100.1");
  EXPECT_LT(find_packet(p, is_command_code(DEV_READY), 3), p.size());
  EXPECT_NE(err_text().find("KAPTR Device found."), std::string::npos);

  stop_monitor();
  ASSERT_TRUE(drv.wait_for(is_filter_with(FILTER_NONE), 3000));
  p = drv.packets();
  size_t ready = find_packet(p, is_command_code(DEV_READY));
  size_t cleared = find_packet(p, is_filter_with(FILTER_NONE));
  EXPECT_LT(ready, cleared);
  EXPECT_EQ(find_packet(p, is_filter_request, cleared + 1), p.size()) << "filter set again";
  // The driver was running already: it is neither started nor stopped.
  EXPECT_EQ(ctl.calls().find("start"), std::string::npos);
  EXPECT_EQ(ctl.calls().find("stop"), std::string::npos);
}

TEST_F(DeviceEndToEnd, MissingDriverThatNeverComesUpEndsStartUp) {
  start_monitor();
  EXPECT_NE(monitor->wait_exit(START_MS), -1) << monitor->output;
  std::string log = err_text();
  EXPECT_NE(log.find("Trying to start KAPTR Network Device"), std::string::npos) << log;
  EXPECT_NE(log.find("Failed to bring up Network Device."), std::string::npos) << log;
  EXPECT_NE(ctl.calls().find("start --no-block kaptr.service"), std::string::npos);
}

TEST_F(DeviceEndToEnd, MissingDriverStartedByTheMonitorIsUsedAndStoppedAgain) {
  start_monitor();
  // The start request is the cue: the driver comes up within the monitor's
  // 800 ms pause before it tries again.
  ASSERT_TRUE(wait_calls("start --no-block kaptr.service", START_MS)) << monitor->output;
  scripted_driver drv(driver_path());
  ASSERT_TRUE(drv.wait_for(is_command_code(DEV_READY), START_MS)) << monitor->output;
  EXPECT_TRUE(wait_log("Trying to start KAPTR Network Device"));
  EXPECT_TRUE(wait_log("KAPTR Device found."));
  EXPECT_EQ(err_text().find("Failed to bring up Network Device."), std::string::npos);

  stop_monitor();
  EXPECT_TRUE(drv.wait_for(is_filter_with(FILTER_NONE), 3000));
  EXPECT_TRUE(wait_calls("stop --no-block kaptr.service", 3000)) << ctl.calls();
}

TEST_F(DeviceEndToEnd, RefusedFilterLeavesTheMonitorRunningWithoutInit) {
  scripted_driver drv(driver_path());
  drv.set_filter_answer(0);
  start_monitor();
  ASSERT_TRUE(drv.wait_for(is_command_code(DEV_READY), START_MS)) << monitor->output;
  EXPECT_TRUE(wait_log("KAPTR network device failed to go into promiscous MODE."));
  auto p = drv.packets();
  EXPECT_EQ(find_packet(p, is_command_code(DEV_INIT)), p.size());
  stop_monitor();
  EXPECT_TRUE(drv.wait_for(is_filter_with(FILTER_NONE), 3000));
}

TEST_F(DeviceEndToEnd, LostDriverIsLoggedOnceAndTheMonitorRunsOn) {
  scripted_driver drv(driver_path());
  start_monitor();
  ASSERT_TRUE(drv.wait_for(is_command_code(DEV_READY), START_MS)) << monitor->output;
  drv.drop_connection();
  ASSERT_TRUE(wait_log("KAPTR device lost")) << monitor->output;
  monitor->pump(1000);  // many passes of the main loop
  EXPECT_EQ(count_of(err_text(), "KAPTR device lost"), 1u);
  stop_monitor();
  EXPECT_NE(err_text().find("Shutdown System"), std::string::npos);
  EXPECT_EQ(drv.connections(), 1);
}

TEST_F(DeviceEndToEnd, RecordsAreDispatchedByType) {
  scripted_driver drv(driver_path());
  std::vector<uint8_t> idle = make_access_record('D', 0, "0.0.0.0", "0.0.0.0", "", 0, "");
  idle.resize(10);
  drv.queue_record(idle);  // no record: ends the pass's reading
  drv.queue_record(make_access_record('D', 0, "0.0.0.0", "0.0.0.0", "", 0, "DUMPME"));
  drv.queue_record(make_access_record('Z', 21, "198.51.100.7", "203.0.113.5", "00a0c9112233",
                                      80, "odd"));
  start_monitor();
  ASSERT_TRUE(monitor->wait_output("Driver triggered DUMP\n", START_MS)) << monitor->output;
  EXPECT_TRUE(monitor->wait_output("   0: 44 55 4d 50 4d 45 00 "));
  EXPECT_TRUE(wait_log("Unknown Message from Device (Z)")) << err_text();
  EXPECT_TRUE(drv.wait_sent());
  stop_monitor();
}

TEST_F(DeviceEndToEnd, EveryFortyFirstAccessTicksTheDriver) {
  scripted_driver drv(driver_path());
  auto access = [](int i) {
    return make_access_record('W', 21, "198.51.100.7", "203.0.113.5", "00a0c9112233", 80,
                              "/page" + std::to_string(i) + ".html");
  };
  // A dump record after a batch shows that the batch has been handled.
  auto marker = [](const std::string &name) {
    return make_access_record('D', 0, "0.0.0.0", "0.0.0.0", "", 0, name);
  };
  for (int i = 0; i < 40; ++i) drv.queue_record(access(i));
  drv.queue_record(marker("MARK40"));
  start_monitor();
  ASSERT_TRUE(monitor->wait_output("\"MARK40", START_MS)) << monitor->output;
  EXPECT_EQ(monitor->output.find("c***********TICK*************"), std::string::npos);

  drv.queue_record(access(40));
  drv.queue_record(marker("MARK41"));
  ASSERT_TRUE(monitor->wait_output("\"MARK41", START_MS)) << monitor->output;
  EXPECT_EQ(count_of(monitor->output, "c***********TICK*************\n"), 1u) << monitor->output;
  stop_monitor();
}

}  // namespace
