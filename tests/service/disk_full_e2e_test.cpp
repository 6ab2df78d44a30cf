// A store whose filesystem fills up and then has room again: recording
// resumes, and every access after the room came back reaches the store,
// the last one included, before and after a clean stop.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "device/channel.h"
#include "support/monitor_process.h"
#include "support/scripted_driver.h"
#include "support/temp_install.h"

namespace {

const char *const MAC = "00a0c9112233";

std::string tail(const std::string &s, size_t n) { return s.size() > n ? s.substr(s.size() - n) : s; }

// The installation folder on a small tmpfs of this test's own mount
// namespace (the monitor, a child, shares it); nothing outside is touched.
class disk_full : public ::testing::Test {
 protected:
  std::unique_ptr<temp_install> t;
  std::unique_ptr<scripted_driver> drv;
  std::unique_ptr<child_process> mon;
  bool mounted = false;

  void SetUp() override {
    ASSERT_EQ(unshare(CLONE_NEWNS), 0) << "needs root";
    ASSERT_EQ(mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
    t = std::make_unique<temp_install>(false);
    ASSERT_EQ(mount("tmpfs", t->install_dir.c_str(), "tmpfs", 0, "size=3m"), 0);
    mounted = true;
    child_process init = child_process::start(admin_binary(), {"init-db", t->db_path}, {}, false);
    ASSERT_EQ(init.wait_exit(10000), 0) << init.output;
    t->sql("insert into IPLicMask (Mask, Type) values ('198.051.100.XXX', 0)");
  }

  void TearDown() override {
    if (mon && mon->pid > 0 && mon->status < 0) {
      mon->signal(SIGINT);
      mon->wait_exit(15000);
    }
    if (HasFailure() && mon)
      std::cerr << "---- err.log (end)\n" << tail(t->read_file("err.log"), 6000) << "\n";
    mon.reset();
    drv.reset();
    if (mounted) umount2(t->install_dir.c_str(), MNT_DETACH);
  }

  // Fills the filesystem with a file that leaves `room` bytes free.
  void fill_leaving(size_t room) {
    const std::string filler = t->install_dir + "filler";
    const auto space = std::filesystem::space(t->install_dir);
    ASSERT_GT(space.available, room);
    std::ofstream out(filler, std::ios::binary);
    const std::string block(4096, 'x');
    for (size_t left = space.available - room; left > 0;) {
      size_t n = left < block.size() ? left : block.size();
      out.write(block.data(), static_cast<std::streamsize>(n));
      left -= n;
    }
  }

  void web(const std::string &client, const std::string &site, const std::string &text) {
    drv->queue_record(make_access_record('W', 21, client, site, MAC, 80, text));
  }

  long long q(const std::string &query) { return t->query_int(query); }

  bool wait_value(const std::string &query, long long value, int timeout_ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      if (q(query) == value) return true;
      if (std::chrono::steady_clock::now() > end) return false;
      mon->pump(100);
    }
  }
};

TEST_F(disk_full, EveryAccessAfterTheRoomComesBackIsStored) {
  fill_leaving(400 * 1024);
  drv = std::make_unique<scripted_driver>(t->runtime_dir + "/KAPTR");
  mon = std::make_unique<child_process>(child_process::start(monitor_binary(), {"-debug"}, t->env()));
  ASSERT_TRUE(drv->wait_for(is_command_code(DEV_READY), 15000));

  // Distinct pages until the store runs out of room, and a few more
  // after that (the failures are logged on the same filesystem).
  bool full = false;
  for (int i = 0; i < 4000 && !full; i += 42) {
    for (int k = i; k < i + 42; ++k)
      web("198.51.100." + std::to_string(10 + k % 20), "203.0.113." + std::to_string(1 + k % 50),
          "/page/" + std::to_string(k) + "/with-a-longer-path-to-take-room.html");
    ASSERT_TRUE(drv->wait_sent(20000)) << "the monitor stopped reading records";
    mon->pump(100);
    full = t->read_file("err.log").find("disk is full") != std::string::npos;
  }
  ASSERT_TRUE(full) << "the store never ran out of room";
  for (int k = 0; k < 42; ++k) web("198.51.100.9", "203.0.113.99", "/full/" + std::to_string(k));
  ASSERT_TRUE(drv->wait_sent(20000));
  mon->pump(1000);
  std::filesystem::remove(t->install_dir + "filler");

  const char *site = "203.0.113.200";
  for (int i = 0; i < 50; ++i) web("198.51.100.7", site, "/after/" + std::to_string(i));
  const std::string stored =
      std::string("select count(*) from XRef x join Sites s on s.SiteId = x.SiteId where "
                  "s.SiteAddress = '") + site + "'";
  EXPECT_TRUE(wait_value(stored, 50, 20000)) << q(stored) << " of 50 stored";

  mon->signal(SIGINT);
  EXPECT_EQ(mon->wait_exit(15000), 1);
  EXPECT_EQ(q(stored), 50);
  EXPECT_EQ(t->query_text("pragma integrity_check"), "ok");
}

}  // namespace
