// Named message queues: a message goes round, an empty queue answers at
// once, a message too long for the reader's buffer is dropped, a full
// queue loses the write, the queue's mode, and a queue that cannot be
// opened.
#include "platform/msgqueue.h"

#include <mqueue.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/paths.h"
#include "platform/platform_log.h"

namespace {

std::string platform_lines;
void keep_platform_line(const char *line) { platform_lines += std::string(line) + "\n"; }

class MessageQueue : public ::testing::Test {
 protected:
  std::string prefix = "vtmq" + std::to_string(getpid()) + "_";
  const char *name = "KWMONCMDQ";
  char buffer[MSG_BUFFER_SIZE];

  void SetUp() override {
    setenv("VANTREL_MQ_PREFIX", prefix.c_str(), 1);
    mq_unlink(queue_name(name).c_str());
    std::memset(buffer, 0x5a, sizeof buffer);
    platform_lines.clear();
    platform_set_log(keep_platform_line);
  }
  void TearDown() override {
    msg_close(name);
    mq_unlink(queue_name(name).c_str());
    unsetenv("VANTREL_MQ_PREFIX");
    platform_set_log(nullptr);
  }
};

TEST_F(MessageQueue, NamedWithThePrefix) {
  EXPECT_EQ(queue_name(name), "/" + prefix + name);
}

TEST_F(MessageQueue, RoundTripInOrder) {
  ASSERT_NE(msg_write(name, "first", 5), 0);
  std::string full(MSG_BUFFER_SIZE, 'q');
  ASSERT_NE(msg_write(name, full.data(), full.size()), 0);

  ASSERT_NE(msg_read(name, buffer), 0);
  EXPECT_EQ(std::string(buffer, 5), "first");
  for (size_t i = 5; i < sizeof buffer; ++i) ASSERT_EQ(buffer[i], 0) << "byte " << i;
  ASSERT_NE(msg_read(name, buffer), 0);
  EXPECT_EQ(std::string(buffer, sizeof buffer), full);
  EXPECT_EQ(msg_read(name, buffer), 0);
}

TEST_F(MessageQueue, NoneWaitingReturnsAtOnceAndCreatesTheQueue) {
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(msg_read(name, buffer), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(100));
  mqd_t q = mq_open(queue_name(name).c_str(), O_RDONLY);
  ASSERT_NE(q, static_cast<mqd_t>(-1)) << "queue not created";
  mq_attr attr{};
  ASSERT_EQ(mq_getattr(q, &attr), 0);
  EXPECT_EQ(attr.mq_maxmsg, 10);
  EXPECT_EQ(attr.mq_msgsize, 1024);
  mq_close(q);
}

TEST_F(MessageQueue, MessageLongerThanTheBufferIsDropped) {
  std::string longer(MSG_BUFFER_SIZE + 1, 'L');
  ASSERT_NE(msg_write(name, longer.data(), longer.size()), 0);
  ASSERT_NE(msg_write(name, "next", 4), 0);
  EXPECT_EQ(msg_read(name, buffer), 0);
  EXPECT_EQ(buffer[0], 0x5a);  // untouched
  EXPECT_NE(platform_lines.find("message of 153 bytes dropped"), std::string::npos) << platform_lines;
  ASSERT_NE(msg_read(name, buffer), 0);
  EXPECT_EQ(std::string(buffer), "next");
}

TEST_F(MessageQueue, FullQueueLosesTheWrite) {
  for (int i = 0; i < 10; ++i) ASSERT_NE(msg_write(name, "m", 1), 0) << "message " << i;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(msg_write(name, "lost", 4), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(100));
  EXPECT_NE(platform_lines.find("queue full"), std::string::npos) << platform_lines;
  int read = 0;
  while (msg_read(name, buffer)) ++read;
  EXPECT_EQ(read, 10);
}

// The queue's mode lets the group write commands; a restrictive umask of
// the process that makes it must not take that away.
TEST_F(MessageQueue, CreatedWithMode0620WhateverTheUmask) {
  const mode_t old_mask = umask(022);
  EXPECT_EQ(msg_read(name, buffer), 0);
  umask(old_mask);
  mqd_t q = mq_open(queue_name(name).c_str(), O_RDONLY);
  ASSERT_NE(q, static_cast<mqd_t>(-1)) << "queue not created";
  struct stat st{};
  ASSERT_EQ(fstat(static_cast<int>(q), &st), 0);
  mq_close(q);
  char mode[8];
  std::snprintf(mode, sizeof mode, "%o", static_cast<unsigned>(st.st_mode & 07777));
  EXPECT_STREQ(mode, "620");
}

int counted_lines = 0;
void count_platform_line(const char *) { ++counted_lines; }

// The main loop reads its queue five times a second: a queue that cannot be
// opened is reported once, not on every read.
TEST_F(MessageQueue, QueueThatCannotBeOpenedIsLoggedOnce) {
  const char *bad = "KWMON/CMDQ";  // a '/' inside a queue name is refused
  counted_lines = 0;
  platform_set_log(count_platform_line);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(msg_read(bad, buffer), 0) << "read " << i;
  platform_set_log(keep_platform_line);
  msg_close(bad);
  EXPECT_EQ(counted_lines, 1);
  EXPECT_EQ(buffer[0], 0x5a);  // untouched
}

TEST_F(MessageQueue, CloseThenUseAgain) {
  ASSERT_NE(msg_write(name, "kept", 4), 0);
  msg_close(name);
  ASSERT_NE(msg_read(name, buffer), 0);
  EXPECT_EQ(std::string(buffer), "kept");
}

}  // namespace
