// Lines printed in debug mode along an access and the edits it can cause;
// outside debug mode nothing of them is printed.
#include <functional>
#include <string>

#include "tracking/policy.h"
#include "tracking/tracking_fixture.h"

namespace {

using debug_lines = tracking_test;

TEST_F(debug_lines, AreEachPrintedOnlyInDebugMode) {
  t->sql("insert into Sites (SiteAddress, SiteName, UsageLevel, MonitorLevel) values "
         "('203.0.113.30', 'closed', 2, 0), ('203.0.113.31', 'quiet', 1, 0)");
  track_entry user;
  std::memset(&user, 0, sizeof user);
  user.id = 42;

  struct line_case {
    const char *name;
    std::function<void()> action;  // runs once quiet, once in debug mode
    std::string printed;           // what debug mode prints among its lines
  };
  const line_case cases[] = {
      {"socks access",
       [&] {
         ASSERT_NE(pending_socks("198.51.100.7", "203.0.113.50", 8443), nullptr);
         ASSERT_EQ(access(21, "198.51.100.7", "203.0.113.1", "/through-socks"), 1);
       },
       "CHECK_SOCKS_PROXY OK\n"},
      {"blocked access of a user",
       [&] {
         track_entry *ws = lookup_client(ipa("198.51.100.7"), TEST_MAC, nullptr);
         ASSERT_NE(ws, nullptr);
         ws->user = &user;
         ASSERT_EQ(access(17, "198.51.100.7", "203.0.113.1", "/denied"), 1);
         ws->user = nullptr;
       },
       "USER BLOCK\n"},
      {"blocked, not monitored site row",
       [&] {
         track_entry e;
         std::memset(&e, 0, sizeof e);
         e.address = ipa("203.0.113.30");
         ASSERT_GT(get_siteid_db(&e), 0);
       },
       "SITE BLOCK\nSITE NOMON 40\n"},
      {"not monitored site row",
       [&] {
         track_entry e;
         std::memset(&e, 0, sizeof e);
         e.address = ipa("203.0.113.31");
         ASSERT_GT(get_siteid_db(&e), 0);
       },
       "SITE NOMON 32\n"},
      {"site block", [&] { set_site_block_db("203.0.113.30", 0); },
       "BLOCK SITE:[203.0.113.30]\n"},
      {"database opened",
       [&] {
         close_database();
         ASSERT_TRUE(init_db_engine());
         ASSERT_EQ(add_mask("198.051.100.XXX", 0, 0, MASKS_LOCAL), 1);
         ASSERT_EQ(open_database(t->install_dir.c_str(), "KWData.mdb"), 1);
       },
       "Opened Database [" + t->install_dir + "KWData.mdb]\n"},
  };
  for (const line_case &c : cases) {
    SCOPED_TRACE(c.name);
    verbose = 0;
    testing::internal::CaptureStdout();
    c.action();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

    verbose = 1;
    testing::internal::CaptureStdout();
    c.action();
    const std::string printed = testing::internal::GetCapturedStdout();
    verbose = 0;
    EXPECT_NE(printed.find(c.printed), std::string::npos) << printed;
  }
}

}  // namespace
