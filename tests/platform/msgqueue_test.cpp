// Named message queues: a message goes round, an empty queue answers at
// once, a message too long for the reader's buffer is dropped, a full
// queue loses the write, the queue's mode, a queue that cannot be
// opened, and a queue that another account made first.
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
#include "support/other_account.h"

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

// The name is machine-wide: an account that makes the queue first must not
// get the commands meant for the monitor, nor have its own read as the
// operator's. The monitor takes a queue only when it is its own and open
// to its group's sending at most; any other is removed and made anew,
// with a line in err.log, and what waited in it is gone with it.
struct planted_queue {
  const char *what;
  bool other_owner;  // made by uid 65534, else by this process
  mode_t mode;
  bool kept;
};

TEST_F(MessageQueue, OnlyAnOwnQueueOpenToTheGroupAtMostIsTaken) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make a queue as another account";
  const planted_queue cases[] = {
      {"another account's, open to all", true, 0666, false},
      {"another account's, with the monitor's mode", true, 0620, false},
      {"its own, readable by others", false, 0624, false},
      {"its own, readable by the group", false, 0660, false},
      {"its own, with the monitor's mode", false, 0620, true},
      {"its own, closed to the group", false, 0600, true},
  };
  for (const planted_queue &c : cases) {
    SCOPED_TRACE(c.what);
    msg_close(name);
    mq_unlink(queue_name(name).c_str());
    platform_lines.clear();
    other_account other;
    mqd_t mine = static_cast<mqd_t>(-1);
    if (c.other_owner) {
      ASSERT_TRUE(other.make_queue(queue_name(name), c.mode));
      ASSERT_EQ(other.send_on_its_queue("7203.0.113.66"), 0);
    } else {
      mq_attr attr{};
      attr.mq_maxmsg = 10;
      attr.mq_msgsize = 1024;
      mine = mq_open(queue_name(name).c_str(), O_RDWR | O_CREAT | O_EXCL | O_NONBLOCK, c.mode,
                     &attr);
      ASSERT_NE(mine, static_cast<mqd_t>(-1));
      ASSERT_EQ(fchmod(static_cast<int>(mine), c.mode), 0);
      ASSERT_EQ(mq_send(mine, "7203.0.113.66", 14, 0), 0);
    }

    const int got = msg_read(name, buffer);
    if (mine != static_cast<mqd_t>(-1)) mq_close(mine);
    if (c.kept) {
      ASSERT_NE(got, 0) << "the waiting message was not read";
      EXPECT_STREQ(buffer, "7203.0.113.66");
      EXPECT_EQ(platform_lines, "");
      continue;
    }
    EXPECT_EQ(got, 0) << "a message of the planted queue was taken";
    EXPECT_NE(platform_lines.find("removed, and made anew"), std::string::npos) << platform_lines;
    EXPECT_NE(platform_lines.find(queue_name(name)), std::string::npos) << platform_lines;

    // The queue now is the monitor's: its owner, its mode; a command sent
    // to it arrives, and the other account's descriptor does not see it.
    const mqd_t q = mq_open(queue_name(name).c_str(), O_RDONLY);
    ASSERT_NE(q, static_cast<mqd_t>(-1));
    struct stat st{};
    ASSERT_EQ(fstat(static_cast<int>(q), &st), 0);
    mq_close(q);
    EXPECT_EQ(st.st_uid, geteuid());
    EXPECT_EQ(st.st_mode & 07777, 0620u);
    ASSERT_NE(msg_write(name, "8203.0.113.67", 14), 0);
    ASSERT_NE(msg_read(name, buffer), 0);
    EXPECT_STREQ(buffer, "8203.0.113.67");
    if (c.other_owner) {
      EXPECT_EQ(other.read_its_queue(), "7203.0.113.66") << "it saw another message";
      EXPECT_EQ(other.send_by_name(queue_name(name), "7203.0.113.68"), EACCES);
    }
  }
}

// The programs that send to the monitor's queue never remove or replace
// one: they ask who owns it, and send only to an account they accept.
bool only_root(uint32_t uid) { return uid == 0; }

TEST_F(MessageQueue, SendingToAnOwnedQueueChecksItsOwnerAndNeverReplacesIt) {
  uint32_t owner = 12345;
  EXPECT_EQ(msg_send_owned(name, "x", 2, false, only_root, &owner), ENOENT);
  mqd_t q = mq_open(queue_name(name).c_str(), O_RDONLY);
  EXPECT_EQ(q, static_cast<mqd_t>(-1)) << "made without create";

  EXPECT_EQ(msg_send_owned(name, "first", 6, true, nullptr, &owner), 0);
  EXPECT_EQ(owner, geteuid());
  ASSERT_NE(msg_read(name, buffer), 0);
  EXPECT_STREQ(buffer, "first");

  if (geteuid() != 0) GTEST_SKIP() << "needs root to make a queue as another account";
  msg_close(name);
  mq_unlink(queue_name(name).c_str());
  other_account other;
  ASSERT_TRUE(other.make_queue(queue_name(name), 0666));
  EXPECT_EQ(msg_send_owned(name, "8203.0.113.70", 14, true, only_root, &owner), EPERM);
  EXPECT_EQ(owner, OTHER_UID);
  EXPECT_EQ(other.read_its_queue(), "") << "the refused message went in";
  EXPECT_EQ(msg_send_owned(name, "8203.0.113.71", 14, true, nullptr, &owner), 0);
  EXPECT_EQ(other.read_its_queue(), "8203.0.113.71") << "the queue was replaced";
}

}  // namespace
