// The capture device socket: connecting, reads that never wait, the end of
// the connection, and the filter control with its answer.
#include "platform/device.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/temp_install.h"

namespace {

constexpr uint32_t FILTER_CODE = 0x80000338;

class DevicePair : public ::testing::Test {
 protected:
  int dev = -1;
  int drv = -1;

  void SetUp() override {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
    dev = fds[0];
    drv = fds[1];
  }
  void TearDown() override {
    device_disconnect(dev);
    if (drv >= 0) close(drv);
  }
  void driver_send(std::vector<uint8_t> b) const {
    ASSERT_EQ(send(drv, b.data(), b.size(), MSG_NOSIGNAL), static_cast<ssize_t>(b.size()));
  }
  std::vector<uint8_t> driver_recv() const {
    uint8_t buf[64];
    ssize_t n = recv(drv, buf, sizeof buf, MSG_DONTWAIT);
    return n > 0 ? std::vector<uint8_t>(buf, buf + n) : std::vector<uint8_t>{};
  }
};

TEST_F(DevicePair, ReadNeverWaits) {
  uint8_t buf[208];
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(device_read(dev, buf, sizeof buf), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(100));
}

TEST_F(DevicePair, OnePacketPerReadCutToSize) {
  std::vector<uint8_t> big(300, 7);
  driver_send(big);
  driver_send({1, 2, 3});
  uint8_t buf[208];
  EXPECT_EQ(device_read(dev, buf, sizeof buf), 208);
  EXPECT_EQ(device_read(dev, buf, sizeof buf), 3);
  EXPECT_EQ(buf[2], 3);
  EXPECT_EQ(device_read(dev, buf, sizeof buf), 0);
}

TEST_F(DevicePair, EmptyPacketIsNotTheEnd) {
  driver_send({});
  driver_send({9});
  uint8_t buf[208];
  EXPECT_EQ(device_read(dev, buf, sizeof buf), 0);
  EXPECT_EQ(device_read(dev, buf, sizeof buf), 1);
}

TEST_F(DevicePair, EndOfConnectionAfterQueuedPackets) {
  driver_send({1, 2});
  close(drv);
  drv = -1;
  uint8_t buf[208];
  EXPECT_EQ(device_read(dev, buf, sizeof buf), 2);
  EXPECT_EQ(device_read(dev, buf, sizeof buf), -1);
  EXPECT_EQ(device_send(dev, buf, 6), -1);
}

TEST_F(DevicePair, DriverThatStopsReadingLosesRecordsButStaysConnected) {
  const uint8_t record[10] = {4, 0, 10, 1, 2, 3, 0, 0, 2, 0};
  int result = 1;
  for (int i = 0; i < 100000 && result == 1; ++i) result = device_send(dev, record, sizeof record);
  EXPECT_EQ(result, 0);  // the socket filled up: this record is lost, the driver is not
  EXPECT_EQ(driver_recv().size(), sizeof record);
  EXPECT_EQ(device_send(dev, record, sizeof record), 1);
}

TEST_F(DevicePair, ControlRequestBytesAndAnswers) {
  struct {
    std::vector<uint8_t> answer;
    int result;
  } cases[] = {{{1, 0, 0, 0}, 1}, {{0, 0, 0, 0}, 0}, {{2, 0, 0, 0}, 0}, {{1, 0, 0, 1}, 0}};
  for (const auto &c : cases) {
    driver_send(c.answer);  // already waiting: the request is answered at once
    EXPECT_EQ(device_control(dev, FILTER_CODE, 0x20), c.result);
    std::vector<uint8_t> req = driver_recv();
    EXPECT_EQ(req, (std::vector<uint8_t>{0x38, 0x03, 0x00, 0x80, 0x20, 0x00, 0x00, 0x00}));
  }
}

TEST_F(DevicePair, ControlPassesOverEventRecords) {
  driver_send(std::vector<uint8_t>(208, 'W'));
  driver_send({1, 2, 3});
  driver_send({1, 0, 0, 0});
  EXPECT_EQ(device_control(dev, FILTER_CODE, 0), 1);
  uint8_t buf[208];
  EXPECT_EQ(device_read(dev, buf, sizeof buf), 0);
}

TEST_F(DevicePair, ControlWithoutAnswerGivesUpAfterTwoSeconds) {
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(device_control(dev, FILTER_CODE, 0x20), 0);
  auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(waited, std::chrono::milliseconds(1900));
  EXPECT_LT(waited, std::chrono::milliseconds(3500));
}

TEST_F(DevicePair, ControlOnAClosedDriverFailsAtOnce) {
  close(drv);
  drv = -1;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(device_control(dev, FILTER_CODE, 0x20), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
}

TEST(DeviceConnect, MissingOrRefusingSocketFailsTheOpen) {
  temp_install inst(false);
  setenv("VANTREL_RUNTIME_DIR", inst.runtime_dir.c_str(), 1);
  EXPECT_EQ(device_connect("KAPTR"), DEVICE_INVALID);

  // A socket file with nobody listening.
  std::string path = inst.runtime_dir + "/KAPTR";
  int s = socket(AF_UNIX, SOCK_SEQPACKET, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strcpy(sa.sun_path, path.c_str());
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
  EXPECT_EQ(device_connect("KAPTR"), DEVICE_INVALID);

  ASSERT_EQ(listen(s, 1), 0);
  int dev = device_connect("KAPTR");
  EXPECT_NE(dev, DEVICE_INVALID);
  device_disconnect(dev);
  close(s);
  unsetenv("VANTREL_RUNTIME_DIR");
}

}  // namespace
