// The text log: appended across opens, one time-stamped line per call,
// never a doubled newline, whole lines under concurrent writers.
#include "base/logit.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_install.h"

namespace {

std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

const std::regex stamped(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} (.*)$)");

// The message part of a line, or "<unstamped>" when it lacks the time stamp.
std::string message_of(const std::string &line) {
  std::smatch m;
  if (!std::regex_match(line, m, stamped)) return "<unstamped>";
  return m[1].str();
}

struct LogitTest : ::testing::Test {
  temp_install inst{false};
  std::string path = inst.root + "/err.log";
};

TEST_F(LogitTest, LinesAreAppendedAcrossReopenStampedAndEndInOneNewline) {
  LOGHANDLE log = logit_init(path.c_str(), 1);
  ASSERT_NE(log, nullptr);
  logit(log, "Startup %d", 1);
  logit(log, "Insert Failed @Write_utilization_db\n");  // its own newline is kept single
  logit(log, "%s", "text ending in a newline\n");
  logit_close(&log);
  EXPECT_EQ(log, nullptr);

  log = logit_init(path.c_str(), 1);
  ASSERT_NE(log, nullptr);
  logit(log, "after reopen %s", "ok");
  logit(log, "%s", "");
  logit_close(&log);

  std::string text = read_whole_file(path);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(text.find("\n\n"), std::string::npos) << text;
  std::vector<std::string> want = {"Startup 1", "Insert Failed @Write_utilization_db",
                                   "text ending in a newline", "after reopen ok", ""};
  std::vector<std::string> got;
  for (const auto &line : lines_of(text)) got.push_back(message_of(line));
  EXPECT_EQ(got, want) << text;
}

TEST_F(LogitTest, LongMessageIsWrittenWhole) {
  std::string big(5000, 'x');
  LOGHANDLE log = logit_init(path.c_str(), 1);
  ASSERT_NE(log, nullptr);
  logit(log, "[%s]", big.c_str());
  logit_close(&log);
  auto lines = lines_of(read_whole_file(path));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(message_of(lines[0]), "[" + big + "]");
}

TEST_F(LogitTest, NullHandleAndUnopenableFileWriteNothing) {
  logit(nullptr, "nothing %d", 1);
  LOGHANDLE none = nullptr;
  logit_close(&none);
  EXPECT_EQ(logit_init((inst.root + "/no/such/dir/err.log").c_str(), 1), nullptr);
  EXPECT_EQ(logit_init("", 1), nullptr);
}

TEST_F(LogitTest, ConcurrentWritersNeverInterleaveLines) {
  LOGHANDLE log = logit_init(path.c_str(), 1);
  ASSERT_NE(log, nullptr);
  constexpr int kThreads = 4, kLines = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([log, t] {
      for (int i = 0; i < kLines; ++i) logit(log, "writer %d line %d %s", t, i, "abcdefghijklmnop");
    });
  for (auto &th : threads) th.join();
  logit_close(&log);

  auto lines = lines_of(read_whole_file(path));
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
  const std::regex body(R"(^writer \d line \d+ abcdefghijklmnop$)");
  for (const auto &line : lines) ASSERT_TRUE(std::regex_match(message_of(line), body)) << line;
}

}  // namespace

namespace {

// A line the log file does not take (its filesystem is full) is not lost:
// it goes to standard error, the service manager's journal. Echoed logs
// print every line there as well.
TEST(LogitStderr, FullFileAndEchoBothReachStandardError) {
  LOGHANDLE full = logit_init("/dev/full", 1);
  ASSERT_NE(full, nullptr);
  testing::internal::CaptureStderr();
  logit(full, "Insert Failed @%s", "insert_pagexref_db");
  logit(full, "second line");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Insert Failed @insert_pagexref_db\n"), std::string::npos) << err;
  EXPECT_NE(err.find("second line\n"), std::string::npos) << err;
  logit_close(&full);

  char path[] = "/tmp/vantrel-echo-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  LOGHANDLE log = logit_init(path, 1);
  testing::internal::CaptureStderr();
  logit(log, "quiet");
  logit_echo(log, 1);
  logit(log, "shown");
  err = testing::internal::GetCapturedStderr();
  logit_close(&log);
  EXPECT_EQ(err.find("quiet"), std::string::npos) << err;
  EXPECT_NE(err.find("shown\n"), std::string::npos) << err;
  std::ifstream in(path);
  std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(file.find("quiet\n"), std::string::npos);
  EXPECT_NE(file.find("shown\n"), std::string::npos);
  unlink(path);
}

}  // namespace
