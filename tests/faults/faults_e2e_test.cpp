// Faults through the real monitor: the store locked by another writer or
// made read-only while it runs, the driver lost, the console gone in the
// middle of its records, the command queue flooded, the monitor killed
// while it works. Each time the monitor keeps running (or stops and starts
// again), what was committed stays, every access after the fault is stored
// and the store passes its integrity check. (A full disk is in
// tests/service/disk_full_e2e_test.cpp.)
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

#include "platform/msgqueue.h"
#include "proto/console_records.h"
#include "support/console_client.h"
#include "support/running_monitor.h"

namespace {

// Sets or clears a file's immutable flag; false when the filesystem has none.
bool set_immutable(const std::string &path, bool on) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
  ok = ok && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  const int saved = errno;
  close(fd);
  errno = saved;
  return ok;
}

size_t count_of(const std::string &text, const std::string &part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

std::string stored_at(const std::string &site) {
  return "select count(*) from XRef x join Sites s on s.SiteId = x.SiteId where s.SiteAddress = '" +
         site + "'";
}

class faults : public running_monitor_test {
 protected:
  void SetUp() override {
    msg_close(COMMAND_QUEUE);  // a queue of an earlier test under its plain name
    t.apply_env();
    running_monitor_test::SetUp();
  }

  // Until err.log holds text; the monitor's output is kept drained.
  bool wait_log(const std::string &text, int timeout_ms = 15000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      if (t.read_file("err.log").find(text) != std::string::npos) return true;
      if (std::chrono::steady_clock::now() > end) return false;
      mon->pump(20);
    }
  }

  void accesses(const std::string &site, int n, const std::string &tag) {
    for (int i = 0; i < n; ++i) web("198.51.100." + std::to_string(10 + i % 5), site, "/" + tag + std::to_string(i));
  }

  bool alive() const { return mon->pid > 0 && kill(mon->pid, 0) == 0 && mon->status < 0; }

  // A real-time record within 15 s; the monitor's output (much of it with
  // -debug) is drained meanwhile, or the monitor would wait on it.
  bool first_record(const console_client &cli) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < end) {
      if (!cli.next_record(50).empty()) return true;
      mon->pump(20);
    }
    return false;
  }

  void expect_sound_store() { EXPECT_EQ(t.query_text("pragma integrity_check"), "ok"); }
};

// Another program holds the store's write lock for a while: the accesses
// that arrive meanwhile wait (or are retried) and none is lost.
TEST_F(faults, AStoreLockedByAnotherWriterLosesNothing) {
  start();
  accesses("203.0.113.10", 5, "before");
  ASSERT_TRUE(wait_value(stored_at("203.0.113.10"), 5));

  sqlite3 *db = nullptr;
  ASSERT_EQ(sqlite3_open(t.db_path.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  accesses("203.0.113.11", 20, "locked");
  ASSERT_TRUE(drv->wait_sent(15000)) << "the monitor stopped reading records";
  mon->pump(2000);  // the monitor meets the lock for a while
  EXPECT_TRUE(alive());
  ASSERT_EQ(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);

  accesses("203.0.113.12", 20, "after");
  EXPECT_TRUE(wait_value(stored_at("203.0.113.12"), 20, 20000)) << q(stored_at("203.0.113.12"));
  stop();
  EXPECT_EQ(q(stored_at("203.0.113.10")), 5);
  EXPECT_EQ(q(stored_at("203.0.113.12")), 20);
  expect_sound_store();
}

// The store file turns read-only under the running monitor (immutable:
// root ignores file modes, and a read-only remount is refused while the
// file is open for writing) and then writable again: the monitor keeps
// running and stores every later access.
TEST_F(faults, AStoreThatTurnsReadOnlyAndBackKeepsWhatItHadAndStoresWhatFollows) {
  start();
  accesses("203.0.113.20", 5, "before");
  ASSERT_TRUE(wait_value(stored_at("203.0.113.20"), 5));

  if (!set_immutable(t.db_path, true)) GTEST_SKIP() << "no immutable files here: " << std::strerror(errno);
  accesses("203.0.113.21", 20, "readonly");
  ASSERT_TRUE(drv->wait_sent(15000)) << "the monitor stopped reading records";
  mon->pump(1500);
  EXPECT_TRUE(alive());
  ASSERT_TRUE(set_immutable(t.db_path, false));

  accesses("203.0.113.22", 20, "after");
  EXPECT_TRUE(wait_value(stored_at("203.0.113.22"), 20, 20000)) << q(stored_at("203.0.113.22"));
  stop();
  EXPECT_EQ(q(stored_at("203.0.113.20")), 5);
  EXPECT_EQ(q(stored_at("203.0.113.22")), 20);
  expect_sound_store();
}

// The driver goes away: the monitor says so once, keeps running and keeps
// serving the command queue; a restart takes the driver again.
TEST_F(faults, ALostDriverIsLoggedOnceAndTheMonitorKeepsServing) {
  start();
  accesses("203.0.113.30", 5, "before");
  ASSERT_TRUE(wait_value(stored_at("203.0.113.30"), 5));
  drv->drop_connection();
  ASSERT_TRUE(wait_log("KAPTR device lost"));

  const std::string word = "\x36" "GAMES\nafterloss";
  ASSERT_TRUE(msg_write(COMMAND_QUEUE, word.c_str(), word.size() + 1));
  EXPECT_TRUE(wait_value("select count(*) from KeyWords where KeyWord = 'afterloss'", 1));
  EXPECT_TRUE(alive());
  EXPECT_EQ(count_of(t.read_file("err.log"), "KAPTR device lost"), 1u);
  stop();

  drv.reset();
  start();
  accesses("203.0.113.31", 5, "again");
  EXPECT_TRUE(wait_value(stored_at("203.0.113.31"), 5));
  stop();
  EXPECT_EQ(q(stored_at("203.0.113.30")), 5);
  expect_sound_store();
}

// The console closes while the monitor is writing its real-time records:
// the link is given up, no access is lost and the next console is taken.
TEST_F(faults, AConsoleGoneInTheMiddleOfAWriteCostsNoAccess) {
  start();
  {
    console_client cli;
    ASSERT_TRUE(cli.connect_within(t.runtime_dir));
    ASSERT_TRUE(wait_log("GUI Connected."));
    accesses("203.0.113.40", 200, "flow");
    ASSERT_TRUE(first_record(cli)) << "no real-time record";
    cli.close_link();  // with records still on their way
  }
  EXPECT_TRUE(wait_value(stored_at("203.0.113.40"), 200, 30000)) << q(stored_at("203.0.113.40"));
  EXPECT_TRUE(alive());

  console_client next;
  ASSERT_TRUE(next.connect_within(t.runtime_dir));
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (count_of(t.read_file("err.log"), "GUI Connected.") < 2 &&
         std::chrono::steady_clock::now() < end)
    mon->pump(20);
  ASSERT_EQ(count_of(t.read_file("err.log"), "GUI Connected."), 2u) << "the next console was not taken";
  accesses("203.0.113.41", 1, "next");
  EXPECT_TRUE(first_record(next)) << "the next console gets no records";
  EXPECT_TRUE(wait_value(stored_at("203.0.113.41"), 1));
  next.close_link();
  stop();
  expect_sound_store();
}

// The command queue is written until it is full while accesses arrive:
// every command that went in is carried out, every access stored.
TEST_F(faults, AFloodedCommandQueueIsWorkedThroughAndAccessesStillStored) {
  start();
  int written = 0;
  for (int i = 0; i < 2000; ++i) {
    const std::string m = "\x36" "FLOOD\nword" + std::to_string(i);
    if (!msg_write(COMMAND_QUEUE, m.c_str(), m.size() + 1)) break;  // full
    ++written;
    if (i % 100 == 0) accesses("203.0.113.50", 1, "during" + std::to_string(i));
  }
  ASSERT_GT(written, 0);
  EXPECT_TRUE(wait_value("select count(*) from KeyWords where KeyWordGroup = 'FLOOD'", written, 60000))
      << q("select count(*) from KeyWords where KeyWordGroup = 'FLOOD'") << " of " << written;
  const int during = (written - 1) / 100 + 1;
  EXPECT_TRUE(wait_value(stored_at("203.0.113.50"), during, 20000));
  EXPECT_TRUE(alive());
  stop();
  expect_sound_store();
}

// SIGKILL while records stream in, then a new start on the same store:
// every access stored before the kill is still there, the store is sound
// and the new monitor records again.
TEST_F(faults, AMonitorKilledWhileWorkingKeepsEveryCommittedAccess) {
  start();
  accesses("203.0.113.60", 300, "stream");
  // Wait for part of them, then kill in the middle.
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (q(stored_at("203.0.113.60")) < 30 && std::chrono::steady_clock::now() < end) mon->pump(5);
  const long long before = q(stored_at("203.0.113.60"));
  ASSERT_GE(before, 30);
  mon->signal(SIGKILL);
  EXPECT_EQ(mon->wait_exit(10000), 128 + SIGKILL);
  // What was committed (read after the kill, so nothing more can come).
  const long long committed = q(stored_at("203.0.113.60"));
  EXPECT_GE(committed, before);
  expect_sound_store();

  drv.reset();
  start();
  accesses("203.0.113.61", 10, "restart");
  EXPECT_TRUE(wait_value(stored_at("203.0.113.61"), 10));
  stop();
  EXPECT_EQ(q(stored_at("203.0.113.60")), committed);
  expect_sound_store();
}

}  // namespace
