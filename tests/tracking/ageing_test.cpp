// Cache ageing: which workstation and site entries leave their caches after
// an hour without an access, what becomes of the users linked to them, and
// the cache sizes printed in debug mode.
#include "tracking/ageing.h"

#include <functional>
#include <string>

#include "tracking/tracking_fixture.h"

namespace {

constexpr const char *SITE = "203.0.113.5";

size_t count_of(const std::string &text, const std::string &part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class ageing : public tracking_test {
 protected:
  void SetUp() override {
    tracking_test::SetUp();
    ASSERT_EQ(minute_count, 0);
    // The size lines below count slots, so the caches must start empty.
    ASSERT_EQ(client_cache->count, 0);
    ASSERT_EQ(site_cache->count, 0);
  }

  static void minute_to(int minute) {
    while (minute_count < minute) tracking_minute_tick();
  }

  // A workstation seen at the current minute, through a real access.
  track_entry *seen(const char *client, const char *site = SITE) {
    EXPECT_EQ(access(21, client, site, "/index.html"), 1) << client;
    return cached_client(client);
  }

  // A user entry as a login leaves it, of the given kind, linked from the
  // workstation.
  static track_entry *user_at(track_entry *ws, const char *name, int kind) {
    auto *user = static_cast<track_entry *>(table_insert(name, user_cache));
    EXPECT_NE(user, nullptr);
    if (!user) return nullptr;
    user->type = kind;
    if (ws) {
      ws->user = user;
      user->address = ws->address;
    }
    return user;
  }

  // The same, with its surf session closed as the once-a-minute flush would
  // have closed it by the time ageing runs.
  void seen_closed(const char *client, const char *site) {
    track_entry *ws = seen(client, site);
    if (ws) ws->first_seen = 0;
  }

  static track_entry *cached_user(const char *name) {
    return static_cast<track_entry *>(table_find(name, user_cache));
  }

  // One ageing pass in debug mode; what it printed.
  static std::string age_printed() {
    verbose = 1;
    testing::internal::CaptureStdout();
    age_caches();
    std::fflush(stdout);
    verbose = 0;
    return testing::internal::GetCapturedStdout();
  }
};

TEST_F(ageing, EntriesIdleSixtyMinutesStayAndSixtyOneGo) {
  seen("198.51.100.11", "203.0.113.21");
  minute_to(1);
  const int kept_id = seen("198.51.100.12", "203.0.113.22")->id;
  const int aged_id = cached_client("198.51.100.11")->id;
  ASSERT_GT(aged_id, 0);

  minute_to(61);
  age_caches();
  EXPECT_EQ(cached_client("198.51.100.11"), nullptr);  // 61 idle minutes
  EXPECT_EQ(cached_site("203.0.113.21"), nullptr);
  ASSERT_NE(cached_client("198.51.100.12"), nullptr);  // exactly 60
  EXPECT_EQ(cached_client("198.51.100.12")->id, kept_id);
  EXPECT_NE(cached_site("203.0.113.22"), nullptr);

  // Back again, the workstation is read from its row, not made anew.
  track_entry *again = seen("198.51.100.11", "203.0.113.21");
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->id, aged_id);
  EXPECT_EQ(q("SELECT count(*) FROM Workstations WHERE WorkstationAddress = '198.51.100.11'"), 1);
  EXPECT_NE(cached_site("203.0.113.21"), nullptr);
}

TEST_F(ageing, IdleWorkstationStaysOnlyWhileItsUserIsLoggedIn) {
  struct user_case {
    const char *client;
    const char *user;  // null: none ever logged in there
    int kind;
    bool linked;  // false: the user logged out normally
    bool workstation_stays;
    bool user_stays;
  };
  const user_case cases[] = {
      {"198.51.100.21", nullptr, 0, false, false, false},
      {"198.51.100.22", "logged-out", ENTRY_CONSOLE_USER, false, false, true},
      {"198.51.100.23", "console", ENTRY_CONSOLE_USER, true, true, true},
      {"198.51.100.24", "dialin/RADUSER", ENTRY_RADIUS_USER, true, true, true},
      {"198.51.100.25", "forced", ENTRY_FORCED_OUT, true, false, false},
  };
  for (const user_case &c : cases) {
    track_entry *ws = seen(c.client);
    ASSERT_NE(ws, nullptr);
    if (c.user) user_at(c.linked ? ws : nullptr, c.user, c.kind);
  }
  minute_to(200);  // hours of silence
  age_caches();
  for (const user_case &c : cases) {
    SCOPED_TRACE(c.client);
    track_entry *ws = cached_client(c.client);
    EXPECT_EQ(ws != nullptr, c.workstation_stays);
    if (c.user) {
      EXPECT_EQ(cached_user(c.user) != nullptr, c.user_stays);
    }
    if (ws && c.user) {
      EXPECT_EQ(ws->user, cached_user(c.user));
    }
  }
  EXPECT_EQ(count_of(log(), "DELETE OLD USER [forced]"), 1u) << log();
  EXPECT_EQ(log().find("DELETE OLD USER [console]"), std::string::npos);

  // Once the console user logs out, the workstation ages at a later quarter;
  // the RADIUS user's stays, and neither user entry goes.
  track_entry *console_ws = cached_client("198.51.100.23");
  ASSERT_NE(console_ws, nullptr);
  console_ws->user = nullptr;  // logged out
  minute_to(215);
  age_caches();
  EXPECT_EQ(cached_client("198.51.100.23"), nullptr);
  EXPECT_NE(cached_client("198.51.100.24"), nullptr);
  EXPECT_NE(cached_user("console"), nullptr);
  EXPECT_NE(cached_user("dialin/RADUSER"), nullptr);
}

// A user logged in at several workstations in turn stays linked from all
// but the last once forced out. Deleting it through one idle workstation
// must clear the links of the others, before and after it in the cache, or
// their next access writes to freed memory (the sanitizer build reports it).
TEST_F(ageing, ForcedOutUserLeavesNoLinkBehind) {
  track_entry *before = seen("198.51.100.31");
  seen("198.51.100.32");
  seen("198.51.100.33");
  track_entry *after = seen("198.51.100.34");
  track_entry *other = seen("198.51.100.35");
  ASSERT_TRUE(before && after && other);
  track_entry *user = user_at(cached_client("198.51.100.32"), "roamer", ENTRY_FORCED_OUT);
  before->user = user;
  cached_client("198.51.100.33")->user = user;  // idle too: goes in the same pass
  after->user = user;
  track_entry *stays = user_at(other, "present", ENTRY_CONSOLE_USER);

  minute_to(61);
  seen("198.51.100.31");
  seen("198.51.100.34");
  seen("198.51.100.35");
  minute_to(62);
  age_caches();

  EXPECT_EQ(cached_user("roamer"), nullptr);
  EXPECT_EQ(cached_client("198.51.100.32"), nullptr);
  EXPECT_EQ(cached_client("198.51.100.33"), nullptr);
  ASSERT_EQ(cached_client("198.51.100.31"), before);
  ASSERT_EQ(cached_client("198.51.100.34"), after);
  EXPECT_EQ(before->user, nullptr);
  EXPECT_EQ(after->user, nullptr);
  EXPECT_EQ(other->user, stays);
  EXPECT_EQ(cached_user("present"), stays);
  EXPECT_EQ(count_of(log(), "DELETE OLD USER [roamer]"), 1u) << log();

  // The workstations that linked to it go on without a user.
  EXPECT_EQ(access(21, "198.51.100.31", SITE, "/after-ageing"), 1);
  EXPECT_EQ(last.client, before);
  EXPECT_EQ(access(21, "198.51.100.34", SITE, "/after-ageing"), 1);
  EXPECT_EQ(access(21, "198.51.100.35", SITE, "/after-ageing"), 1);
  EXPECT_EQ(stays->last_seen, minute_count);
}

// A forced-out user's name came from a login: a line feed in it must not
// end the log line and start a forged one.
TEST_F(ageing, ForcedOutUserNameIsEscapedInTheLog) {
  track_entry *ws = seen("198.51.100.36");
  ASSERT_NE(ws, nullptr);
  ws->first_seen = 0;
  user_at(ws, "mallory\nRunning Daily Cleanup.\\", ENTRY_FORCED_OUT);
  minute_to(200);
  age_caches();
  EXPECT_EQ(cached_user("mallory\nRunning Daily Cleanup.\\"), nullptr);
  EXPECT_EQ(count_of(log(), "DELETE OLD USER [mallory\\x0aRunning Daily Cleanup.\\x5c]"), 1u)
      << log();
  EXPECT_EQ(log().find("\nRunning Daily Cleanup."), std::string::npos) << log();
}

// The size lines give count - 1, one past the highest slot in use less
// one, so a hole left by an earlier pass still counts and an empty cache
// reads -1.
TEST_F(ageing, DebugLinesCountSlotsUpToTheHighestInUse) {
  seen_closed("198.51.100.41", "203.0.113.41");  // slot 0 of each cache
  seen_closed("198.51.100.42", "203.0.113.42");  // slot 1
  seen_closed("198.51.100.43", "203.0.113.43");  // slot 2
  minute_to(30);
  seen_closed("198.51.100.41", "203.0.113.41");
  seen_closed("198.51.100.43", "203.0.113.43");

  struct pass_case {
    const char *name;
    int minute;
    std::function<void()> before;
    std::string printed;
  };
  const pass_case passes[] = {
      {"middle slot goes", 61, [] {},
       "Client Cache before :2\n"
       "DELETE [198.51.100.42]\n"
       "Client Cache after  :2\n"
       "Site Cache before :2\n"
       "DELETE [203.0.113.42]\n"
       "Site Cache after  :2\n"},
      {"lowest slot goes, hole below the top", 91,
       [this] {
         minute_to(62);
         seen_closed("198.51.100.43", "203.0.113.43");
       },
       "Client Cache before :2\n"
       "DELETE [198.51.100.41]\n"
       "Client Cache after  :2\n"
       "Site Cache before :2\n"
       "DELETE [203.0.113.41]\n"
       "Site Cache after  :2\n"},
      {"last one goes", 123, [] {},
       "Client Cache before :2\n"
       "DELETE [198.51.100.43]\n"
       "Client Cache after  :-1\n"
       "Site Cache before :2\n"
       "DELETE [203.0.113.43]\n"
       "Site Cache after  :-1\n"},
  };
  for (const pass_case &p : passes) {
    SCOPED_TRACE(p.name);
    p.before();
    minute_to(p.minute);
    EXPECT_EQ(age_printed(), p.printed);
  }
}

TEST_F(ageing, QuietOutsideDebugMode) {
  seen("198.51.100.51");
  minute_to(61);
  testing::internal::CaptureStdout();
  age_caches();
  std::fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(cached_client("198.51.100.51"), nullptr);
}

// Normally the once-a-minute flush has closed the session long before; if
// it has not, ageing closes it in the log only.
TEST_F(ageing, OpenSurfSessionIsClosedInTheLogOnly) {
  minute_to(5);
  seen("198.51.100.61");
  minute_to(8);
  track_entry *ws = seen("198.51.100.61");
  ASSERT_NE(ws, nullptr);
  ASSERT_EQ(ws->first_seen, 5);
  minute_to(69);
  const std::string printed = age_printed();
  EXPECT_NE(printed.find("8 5 DSurfTime [198.51.100.61] = 3\nDELETE [198.51.100.61]\n"),
            std::string::npos)
      << printed;
  EXPECT_NE(log().find("8 5 DSurfTime [198.51.100.61] = 3"), std::string::npos) << log();
  EXPECT_EQ(q("SELECT count(*) FROM SurfTime"), 0);
  EXPECT_EQ(cached_client("198.51.100.61"), nullptr);
}

}  // namespace
