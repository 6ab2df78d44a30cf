// The sending side of the driver channel: the bytes of the two records,
// the writers and their log lines, opening (with and without a running
// driver) and closing.
#include <systemd/sd-daemon.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "device/channel.h"
#include "capture/events.h"
#include "capture/capture_fixture.h"
#include "platform/device.h"
#include "service/host.h"
#include "service/kwmon.h"
#include "support/scripted_driver.h"

namespace {

using bytes = std::vector<uint8_t>;

// ---- Writers over a socketpair.

class Writers : public device_pair_test {};

TEST_F(Writers, IpAddressRecordThenTickAndLogLine) {
  device_write_address(DEV_SITE_BLOCK, "10.1.2.3", 2);
  auto got = driver_received();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(hex_bytes(got[0]), "04 00 0a 01 02 03 00 00 02 00");
  EXPECT_EQ(hex_bytes(got[1]), "16 00 00 00 00 00");
  EXPECT_EQ(count_of(err_text(), "Device Write IP :10.1.2.3 (2)\n"), 1u);
}

TEST_F(Writers, MacAddressRecordWritesNoLogLine) {
  device_write_address(DEV_CLIENT_RESTRICT, "00a0c9112233", 1);
  auto got = driver_received();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(hex_bytes(got[0]), "08 00 00 a0 c9 11 22 33 01 00");
  EXPECT_EQ(hex_bytes(got[1]), "16 00 00 00 00 00");
  EXPECT_EQ(err_text().find("Device Write"), std::string::npos);
}

// An IPv6 text, in any of its forms, goes in the 20-byte record; the
// IPv4 and MAC texts keep the 10-byte one (above).
TEST_F(Writers, IPv6AddressRecordThenTickAndLogLine) {
  struct v6_case {
    uint16_t code;
    const char *text;
    uint32_t value;
    const char *record;
    const char *logged;
  };
  const v6_case cases[] = {
      {DEV_SITE_BLOCK, "2001:db8::5", 2,
       "04 06 20 01 0d b8 00 00 00 00 00 00 00 00 00 00 00 05 02 00", "2001:db8::5 (2)"},
      {DEV_SITE_OPEN, "2001:0DB8:0000::0005", 0,
       "05 06 20 01 0d b8 00 00 00 00 00 00 00 00 00 00 00 05 00 00", "2001:db8::5 (0)"},
      {DEV_CLIENT_RESTRICT, "fd00:60::1:2", 3,
       "08 06 fd 00 00 60 00 00 00 00 00 00 00 00 00 01 00 02 03 00", "fd00:60::1:2 (3)"},
      {DEV_CLIENT_OPEN, "::1", 0,
       "09 06 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01 00 00", "::1 (0)"},
  };
  for (const v6_case &c : cases) {
    SCOPED_TRACE(c.text);
    device_write_address(c.code, c.text, c.value);
    auto got = driver_received();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(hex_bytes(got[0]), c.record);
    EXPECT_EQ(hex_bytes(got[1]), "16 00 00 00 00 00");
    EXPECT_EQ(count_of(err_text(), std::string("Device Write IP :") + c.logged + "\n"), 1u);
  }
  // An IPv4 address, however it is given, keeps the 10-byte record.
  ip_address v4;
  ASSERT_EQ(parse_ip_address("::ffff:10.1.2.3", &v4), 1);
  device_write_ip(DEV_SITE_BLOCK, v4, 2);
  auto got = driver_received();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(hex_bytes(got[0]), "04 00 0a 01 02 03 00 00 02 00");
}

TEST_F(Writers, EveryAddressRecordIsFollowedByOneTick) {
  device_write_address(DEV_SITE_BLOCK, "203.0.113.5", 2);
  device_write_address(DEV_SITE_OPEN, "203.0.113.6", 0);
  device_write_address(DEV_CLIENT_OPEN, "198.51.100.7", 0);
  auto got = driver_received();
  ASSERT_EQ(got.size(), 6u);
  for (size_t i = 0; i < got.size(); i += 2) {
    EXPECT_EQ(got[i].size(), 10u);
    EXPECT_EQ(hex_bytes(got[i + 1]), "16 00 00 00 00 00");
  }
}

TEST_F(Writers, LargeValueIsLoggedAndPrintedAs16Bits) {
  verbose = 1;
  testing::internal::CaptureStdout();
  device_write_address(DEV_SITE_BLOCK, "10.1.2.3", 65538);
  device_write_address(DEV_CLIENT_RESTRICT, "00a0c9112233", 65539);
  std::fflush(stdout);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "Device Write IP :10.1.2.3 (2)\nDevice Write mac :00a0c9112233 (3)\n");
  EXPECT_EQ(count_of(err_text(), "Device Write IP :10.1.2.3 (2)"), 1u);
  auto got = driver_received();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(hex_bytes(got[0]), "04 00 0a 01 02 03 00 00 02 00");
}

TEST_F(Writers, CommandRecord) {
  EXPECT_NE(device_write_command(DEV_READY), 0);
  auto got = driver_received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(hex_bytes(got[0]), "14 00 00 00 00 00");
}

TEST_F(Writers, DriverLostOnWriteIsLoggedOnceThenWritesFailQuietly) {
  close_driver();
  EXPECT_EQ(device_write_command(DEV_READY), 0);
  EXPECT_EQ(device_handle, DEVICE_INVALID);
  EXPECT_EQ(device_write_command(DEV_TICK), 0);
  device_write_address(DEV_SITE_BLOCK, "10.1.2.3", 2);
  EXPECT_EQ(read_device_event(), 0);
  std::string log = err_text();
  EXPECT_EQ(count_of(log, "KAPTR device lost"), 1u);
  // The address line is still logged: it says what was asked for.
  EXPECT_EQ(count_of(log, "Device Write IP :10.1.2.3 (2)"), 1u);
}

// ---- Opening and closing against the scripted driver.

class DeviceOpen : public ::testing::Test {
 protected:
  temp_install inst{false};
  driver_systemctl ctl{inst};

  void SetUp() override {
    inst.apply_env();
    setenv("VANTREL_SYSTEMCTL", ctl.path.c_str(), 1);
    err_log = logit_init((inst.install_dir + "err.log").c_str(), 1);
    ASSERT_NE(err_log, nullptr);
    const uint8_t adapter[4] = {198, 51, 100, 1};
    std::memcpy(local_address, adapter, 4);
    verbose = 0;
  }

  void TearDown() override {
    device_close();
    logit_close(&err_log);
    unsetenv("VANTREL_SYSTEMCTL");
    std::memset(local_address, 0, 4);
  }

  std::string driver_path() const { return inst.runtime_dir + "/KAPTR"; }
  std::string err_text() const { return inst.read_file("err.log"); }
};

TEST_F(DeviceOpen, RunningDriverGetsFilterInitAndLocalAddress) {
  scripted_driver drv(driver_path());
  ASSERT_EQ(device_open(local_address), 1);
  ASSERT_TRUE(drv.wait_packets(3));
  auto p = drv.packets();
  EXPECT_TRUE(is_filter_request(p[0]));
  EXPECT_EQ(filter_value(p[0]), FILTER_PROMISCUOUS);
  EXPECT_EQ(command_code(p[1]), DEV_INIT);
  EXPECT_EQ(hex_bytes(p[1].bytes), "0b 00 03 00 00 00");  // the IPv6 forms and host records
  EXPECT_EQ(command_code(p[2]), DEV_LOCAL_ADDRESS);
  EXPECT_EQ(command_argument_ip(p[2]), "198.51.100.1");
  EXPECT_NE(err_text().find("KAPTR Device found."), std::string::npos);

  device_close();
  EXPECT_EQ(device_handle, DEVICE_INVALID);
  ASSERT_TRUE(drv.wait_for(is_filter_with(FILTER_NONE), 3000));
  EXPECT_EQ(drv.packets().size(), 4u);
  // A driver found running is left running.
  EXPECT_EQ(ctl.calls().find("stop"), std::string::npos);
  EXPECT_EQ(ctl.calls().find("start"), std::string::npos);
}

TEST_F(DeviceOpen, RefusedFilterKeepsTheDeviceOpenWithoutInit) {
  scripted_driver drv(driver_path());
  drv.set_filter_answer(0);
  EXPECT_EQ(device_open(local_address), 0);
  EXPECT_NE(device_handle, DEVICE_INVALID);
  EXPECT_NE(err_text().find("KAPTR network device failed to go into promiscous MODE."),
            std::string::npos);
  ASSERT_TRUE(drv.wait_packets(1));
  EXPECT_FALSE(drv.wait_packets(2, 200));  // no DEV_INIT
  // Still usable: a command reaches the driver, and close clears the filter.
  device_write_command(DEV_READY);
  ASSERT_TRUE(drv.wait_for(is_command_code(DEV_READY)));
  device_close();
  EXPECT_TRUE(drv.wait_for(is_filter_with(FILTER_NONE)));
}

// Reads for up to timeout_ms until a record comes; 1 when one did.
int read_within(int timeout_ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < end) {
    if (read_device_event()) return 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return 0;
}

TEST_F(DeviceOpen, EventsFlowOnlyAfterInit) {
  scripted_driver drv(driver_path());
  drv.set_filter_answer(0);
  drv.queue_record(make_access_record('D', 0, "0.0.0.0", "0.0.0.0", "", 0, "early"));
  EXPECT_EQ(device_open(local_address), 0);
  EXPECT_EQ(read_within(300), 0);
  device_close();

  drv.set_filter_answer(1);
  ASSERT_EQ(device_open(local_address), 1);  // a new session on a new connection
  EXPECT_EQ(read_within(3000), 1);
  EXPECT_EQ(drv.connections(), 2);
  auto p = drv.packets();
  size_t second = 0;
  while (second < p.size() && p[second].connection != 2) ++second;
  ASSERT_LT(second + 1, p.size());
  EXPECT_EQ(filter_value(p[second]), FILTER_PROMISCUOUS);
  EXPECT_EQ(command_code(p[second + 1]), DEV_INIT);
}

TEST_F(DeviceOpen, MissingDeviceStartsTheDriverServiceAndStopsItAtClose) {
  EXPECT_EQ(device_open(local_address), -1);
  EXPECT_EQ(device_handle, DEVICE_INVALID);
  EXPECT_NE(err_text().find("Trying to start KAPTR Network Device"), std::string::npos);
  EXPECT_NE(ctl.calls().find("start --no-block kaptr.service"), std::string::npos);

  scripted_driver drv(driver_path());  // the driver has come up
  ASSERT_EQ(device_open(local_address), 1);
  ASSERT_TRUE(drv.wait_for(is_command_code(DEV_LOCAL_ADDRESS)));
  device_close();
  EXPECT_TRUE(drv.wait_for(is_filter_with(FILTER_NONE)));
  EXPECT_NE(ctl.calls().find("stop --no-block kaptr.service"), std::string::npos);
}

TEST_F(DeviceOpen, MissingDeviceWithoutDriverService) {
  ctl.set_load_state("not-found");
  EXPECT_EQ(device_open(local_address), 0);
  std::string log = err_text();
  EXPECT_NE(log.find("Trying to start KAPTR Network Device"), std::string::npos);
  EXPECT_NE(log.find("Could not open KAPTR network device."), std::string::npos);
  EXPECT_EQ(ctl.calls().find("start"), std::string::npos);
  // Nothing to read, nothing written, nothing stopped at close.
  EXPECT_EQ(read_device_event(), 0);
  EXPECT_EQ(device_write_command(DEV_READY), 0);
  device_close();
  EXPECT_EQ(ctl.calls().find("stop"), std::string::npos);
}

TEST_F(DeviceOpen, MissingDeviceWithoutServiceManager) {
  unsetenv("VANTREL_SYSTEMCTL");
  if (sd_booted() > 0) GTEST_SKIP() << "systemd runs this machine; the manager would be reachable";
  EXPECT_EQ(device_open(local_address), 0);
  EXPECT_NE(err_text().find("Could not Open ServiceManager"), std::string::npos);
}

TEST_F(DeviceOpen, SocketFileWithoutListenerIsMissing) {
  // Leave a socket file nobody listens on: a refusing device.
  scripted_driver *drv = new scripted_driver(driver_path());
  std::string keep = driver_path() + ".keep";
  ASSERT_EQ(link(driver_path().c_str(), keep.c_str()), 0);
  delete drv;
  ASSERT_EQ(rename(keep.c_str(), driver_path().c_str()), 0);
  EXPECT_EQ(device_open(local_address), -1);
  EXPECT_NE(err_text().find("Trying to start KAPTR Network Device"), std::string::npos);
}

}  // namespace
