// User sessions: logins by command and by RADIUS, logouts, the forced
// logout of idle console users, and the rows and driver records behind
// them.
#include <iterator>
#include <string>
#include <vector>

#include "tracking/sessions.h"
#include "tracking/tracking_fixture.h"

namespace {

using sessions = tracking_test;

constexpr int CONSOLE = 4;
constexpr int RADIUS = 6;

std::string today() {
  int32_t date = 0, time = 0;
  db_datetime_int(&date, &time);
  return std::to_string(date);
}

track_entry *login(const char *client, const char *name, int kind) {
  return user_login(ipa(client), name, kind);
}

void logout(const char *client) { user_logout(ipa(client)); }

// One minute change as the scheduler makes it.
void minute_passes() {
  tracking_minute_tick();
  check_forced_logout();
}

TEST_F(sessions, AConsoleLoginNeedsAUsersRowWhereARadiusLoginMakesOne) {
  EXPECT_EQ(login("198.51.100.7", "carol", CONSOLE), nullptr);
  track_entry *ws = cached_client("198.51.100.7");
  ASSERT_NE(ws, nullptr) << "the workstation is placed before its user is looked up";
  EXPECT_EQ(ws->user, nullptr);
  EXPECT_EQ(q("select count(*) from Users"), 0);
  EXPECT_EQ(q("select count(*) from Userstat"), 0);
  EXPECT_EQ(q("select count(*) from GroupXRef where GroupType = 5"), 0);
  ASSERT_EQ(access(21, "198.51.100.7", "203.0.113.5", "/nobody-here"), 1);
  EXPECT_EQ(q("select UserId from XRef"), 0);

  ASSERT_EQ(login("198.51.100.7", "carol", RADIUS), ws);
  ASSERT_NE(ws->user, nullptr);
  const std::string id = std::to_string(ws->user->id);
  EXPECT_EQ(q("select count(*) from Users"), 1);
  EXPECT_EQ(qt("select Name || '|' || Password from Users where UserId = " + id),
            "carol/RADUSER|carol/RADUSER");
  EXPECT_EQ(q("select CapabilityCode * 10 + SetupType from Users"), 2562);
  EXPECT_EQ(qt("select FirstLogDate || ',' || LastLogDate from Users"), today() + "," + today());
  EXPECT_EQ(qt("select FirstDate || ',' || DateInt || ',' || Hits || ',' || Blocked from Userstat "
               "where UserId = " + id),
            today() + "," + today() + ",0,0");
  EXPECT_EQ(q("select count(*) from GroupXRef where GroupId = 11 and GroupType = 5 and "
              "AddressId = " + id),
            1);
  EXPECT_NE(log().find("New user login."), std::string::npos);

  // Later logins find the rows again and add none.
  logout("198.51.100.7");
  ASSERT_EQ(login("198.51.100.7", "carol", RADIUS), ws);
  EXPECT_EQ(std::to_string(ws->user->id), id);
  EXPECT_EQ(q("select count(*) from Users"), 1);
  EXPECT_EQ(q("select count(*) from Userstat"), 1);
  EXPECT_EQ(q("select count(*) from GroupXRef where GroupType = 5"), 1);
}

TEST_F(sessions, TheSessionNameIsCutAndMarkedByTheKindOfLogin) {
  const std::string long_name(80, 'n');
  struct name_case {
    const char *client;
    std::string name;
    int kind;
    std::string session;
  } cases[] = {
      {"198.51.100.11", "dave", CONSOLE, "dave"},
      {"198.51.100.12", "dave", RADIUS, "dave/RADUSER"},
      {"198.51.100.13", long_name, CONSOLE, std::string(67, 'n')},
      {"198.51.100.14", long_name, RADIUS, std::string(59, 'n') + "/RADUSER"},
  };
  // Console users exist only where the operator made their rows.
  t->sql("insert into Users (Name, Password) values ('dave', 'dave')");
  t->sql("insert into Users (Name, Password) values ('long', '" + std::string(67, 'n') + "')");
  std::vector<const track_entry *> users;
  for (const name_case &c : cases) {
    SCOPED_TRACE(c.session);
    track_entry *ws = login(c.client, c.name.c_str(), c.kind);
    ASSERT_NE(ws, nullptr);
    ASSERT_NE(ws->user, nullptr);
    EXPECT_EQ(std::string(ws->user->name), c.session);
    EXPECT_EQ(ws->user->type, c.kind);
    EXPECT_EQ(addr(ws->user), c.client);
    EXPECT_EQ(q("select count(*) from Users where Password = '" + c.session + "'"), 1);
    for (const track_entry *other : users) EXPECT_NE(other, ws->user);
    users.push_back(ws->user);
  }
  // The same names again reach the same users.
  for (size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(login("198.51.100.20", cases[i].name.c_str(), cases[i].kind)->user, users[i]);
}

TEST_F(sessions, ALoggedInUserCountsTheWorkstationsAccessesUntilLogout) {
  t->sql("insert into Users (UserId, Name, Password) values (5, 'fred', 'fred');"
         "insert into Userstat (UserId, Hits, Blocked) values (5, 40, 3)");
  track_entry *ws = login("198.51.100.7", "fred", CONSOLE);
  ASSERT_NE(ws, nullptr);
  EXPECT_EQ(ws->type, ENTRY_CONSOLE_USER);
  ASSERT_EQ(access(21, "198.51.100.7", "203.0.113.5", "/as-fred"), 1);
  ASSERT_EQ(access(20, "198.51.100.7", "203.0.113.5", "/denied"), 1);
  ASSERT_EQ(access(21, "198.51.100.9", "203.0.113.5", "/someone-else"), 1);
  // The stored totals go on from where they were.
  EXPECT_EQ(qt("select Hits || ',' || Blocked from Userstat"), "41,4");
  EXPECT_EQ(q("select count(*) from XRef where UserId = 5"), 2);

  logout("198.51.100.7");
  EXPECT_EQ(ws->user, nullptr);
  EXPECT_EQ(ws->type, ENTRY_WORKSTATION);
  ASSERT_EQ(access(21, "198.51.100.7", "203.0.113.5", "/after-logout"), 1);
  EXPECT_EQ(qt("select Hits || ',' || Blocked from Userstat"), "41,4");
  EXPECT_EQ(q("select count(*) from XRef where UserId = 5"), 2);
  // The entry stays for the next login.
  EXPECT_NE(table_find("fred", user_cache), nullptr);
}

TEST_F(sessions, ALogoutOfAnUnknownWorkstationOnlySaysSo) {
  EXPECT_EQ(user_logout(ipa("198.51.100.40")), 1);
  EXPECT_NE(log().find("User logout but could not find user memory block."), std::string::npos);
  EXPECT_EQ(cached_client("198.51.100.40"), nullptr);
}

TEST_F(sessions, AnExternalWorkstationGetsNoSessionWhileOnlyTheLocalNetworkIsWatched) {
  t->sql("insert into Users (Name, Password) values ('fred', 'fred')");
  ASSERT_EQ(WORKMODE, 1);
  EXPECT_EQ(login("192.0.2.7", "fred", CONSOLE), nullptr);
  EXPECT_EQ(cached_client("192.0.2.7"), nullptr);
  EXPECT_EQ(q("select count(*) from Workstations"), 0);
}

TEST_F(sessions, AnIdleConsoleUserIsForcedOutAfterMoreThanTheSetMinutes) {
  t->sql("insert into Users (Name, Password) values ('fred', 'fred')");
  ASSERT_EQ(FORCED_LOGOUT, 20);
  track_entry *ws = login("198.51.100.7", "fred", CONSOLE);
  ASSERT_NE(ws, nullptr);
  track_entry *fred = ws->user;

  // An access restarts the idle minutes.
  for (int i = 0; i < 15; ++i) minute_passes();
  ASSERT_EQ(access(21, "198.51.100.7", "203.0.113.5", "/still-here"), 1);
  for (int i = 0; i < 20; ++i) minute_passes();
  ASSERT_EQ(ws->user, fred) << "20 idle minutes are not yet too many";
  EXPECT_EQ(fred->type, ENTRY_CONSOLE_USER);
  EXPECT_EQ(log().find("Forced Logout"), std::string::npos);

  minute_passes();
  EXPECT_EQ(ws->user, nullptr);
  EXPECT_EQ(ws->type, ENTRY_WORKSTATION);
  EXPECT_EQ(fred->type, ENTRY_FORCED_OUT);
  EXPECT_NE(log().find("Forced Logout [fred]"), std::string::npos);
  ASSERT_EQ(access(21, "198.51.100.7", "203.0.113.5", "/after"), 1);
  EXPECT_EQ(q("select Hits from Userstat"), 1);

  // A new login takes the entry back.
  ASSERT_EQ(login("198.51.100.8", "fred", CONSOLE)->user, fred);
  EXPECT_EQ(fred->type, ENTRY_CONSOLE_USER);
  EXPECT_EQ(addr(fred), "198.51.100.8");
}

TEST_F(sessions, ARadiusUserIsNeverForcedOut) {
  track_entry *ws = login("198.51.100.7", "gina", RADIUS);
  ASSERT_NE(ws, nullptr);
  for (int i = 0; i < 120; ++i) minute_passes();
  ASSERT_NE(ws->user, nullptr);
  EXPECT_EQ(ws->user->type, ENTRY_RADIUS_USER);
  EXPECT_EQ(log().find("Forced Logout"), std::string::npos);
}

TEST_F(sessions, AUserAtTwoWorkstationsCountsForBothAndIsForcedOutOfTheLastOne) {
  t->sql("insert into Users (UserId, Name, Password) values (5, 'fred', 'fred')");
  track_entry *first = login("198.51.100.7", "fred", CONSOLE);
  track_entry *second = login("198.51.100.8", "fred", CONSOLE);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  track_entry *fred = second->user;
  ASSERT_EQ(first->user, fred);
  ASSERT_EQ(access(21, "198.51.100.7", "203.0.113.5", "/one"), 1);
  ASSERT_EQ(access(21, "198.51.100.8", "203.0.113.5", "/two"), 1);
  EXPECT_EQ(q("select Hits from Userstat"), 2);

  for (int i = 0; i < 21; ++i) minute_passes();
  EXPECT_EQ(second->user, nullptr);
  EXPECT_EQ(first->user, fred) << "only the link of the last login is cleared";
  EXPECT_EQ(fred->type, ENTRY_FORCED_OUT);
}

// The forced-out user's address names the workstation of its last login;
// by then another user may sit there, whose session must go on.
TEST_F(sessions, AForcedLogoutNeverEndsTheSessionOfAnotherUser) {
  t->sql("insert into Users (Name, Password) values ('fred', 'fred');"
         "insert into Users (Name, Password) values ('hana', 'hana')");
  struct takeover {
    const char *how;
    bool logs_out_first;
  } cases[] = {{"after a logout", true}, {"without a logout", false}};
  int n = 0;
  for (const takeover &c : cases) {
    SCOPED_TRACE(c.how);
    const std::string client = "198.51.100." + std::to_string(30 + n++);
    ASSERT_NE(login(client.c_str(), "fred", CONSOLE), nullptr);
    for (int i = 0; i < 5; ++i) minute_passes();
    if (c.logs_out_first) logout(client.c_str());
    track_entry *ws = login(client.c_str(), "hana", CONSOLE);
    ASSERT_NE(ws, nullptr);
    track_entry *hana = ws->user;
    for (int i = 0; i < 20; ++i) {
      ASSERT_EQ(access(21, client.c_str(), "203.0.113.5", "/busy"), 1);
      minute_passes();
    }
    auto *fred = static_cast<track_entry *>(table_find("fred", user_cache));
    ASSERT_NE(fred, nullptr);
    EXPECT_EQ(fred->type, ENTRY_FORCED_OUT);
    EXPECT_EQ(ws->user, hana);
    EXPECT_EQ(ws->type, ENTRY_CONSOLE_USER);
    logout(client.c_str());
  }
}

TEST_F(sessions, AForcelogWorkstationIsUnlockedAtLoginAndLockedAtLogout) {
  t->sql("insert into Users (Name, Password) values ('fred', 'fred')");
  struct lock_case {
    const char *client;
    int usage;
    int forcelog;
    std::vector<sent_address> at_login;
    std::vector<sent_address> at_logout;
  } cases[] = {
      {"198.51.100.21", 2, 1, {{DEV_CLIENT_RESTRICT, "198.51.100.21", 0}},
       {{DEV_CLIENT_RESTRICT, "198.51.100.21", 1}}},
      // A restricted workstation stays restricted while it is unlocked.
      {"198.51.100.22", 1, 1, {{DEV_CLIENT_RESTRICT, "198.51.100.22", 2}},
       {{DEV_CLIENT_RESTRICT, "198.51.100.22", 3}}},
      {"198.51.100.23", 2, 0, {}, {}},
  };
  for (const lock_case &c : cases) {
    SCOPED_TRACE(c.client);
    t->sql("insert into Workstations (WorkstationAddress, WorkstationName, UsageLevel, Forcelog, "
           "MonitorLevel, LType) values ('" + std::string(c.client) + "', 'ws', " +
           std::to_string(c.usage) + ", " + std::to_string(c.forcelog) + ", 1, 'L')");
    driver_records();
    ASSERT_NE(login(c.client, "fred", CONSOLE), nullptr);
    EXPECT_EQ(driver_records(), c.at_login);
    logout(c.client);
    EXPECT_EQ(driver_records(), c.at_logout);
  }
}

TEST_F(sessions, AFailedLoginLocksAgainTheWorkstationItLeavesWithoutAUser) {
  t->sql("insert into Users (Name, Password) values ('fred', 'fred');"
         "insert into Workstations (WorkstationAddress, WorkstationName, UsageLevel, Forcelog, "
         "MonitorLevel, LType) values ('198.51.100.21', 'ws', 2, 1, 1, 'L')");
  track_entry *ws = login("198.51.100.21", "fred", CONSOLE);
  ASSERT_NE(ws, nullptr);
  driver_records();
  EXPECT_EQ(login("198.51.100.21", "nobody", CONSOLE), nullptr);
  EXPECT_EQ(ws->user, nullptr);
  EXPECT_EQ(ws->type, ENTRY_WORKSTATION);
  EXPECT_EQ(driver_records(),
            (std::vector<sent_address>{{DEV_CLIENT_RESTRICT, "198.51.100.21", 1}}));
}

TEST_F(sessions, AUsersRowThatCouldNotBeReadIsNeverMadeTwice) {
  ASSERT_EQ(access(21, "198.51.100.7", "203.0.113.5", "/known"), 1);
  db_fail_next(1);  // the select of the Users row
  EXPECT_EQ(login("198.51.100.7", "ivan", RADIUS), nullptr);
  EXPECT_NE(log().find("Select Failed @get_user_name_db"), std::string::npos);
  EXPECT_EQ(q("select count(*) from Users"), 0);
  EXPECT_EQ(cached_client("198.51.100.7")->user, nullptr);

  ASSERT_NE(login("198.51.100.7", "ivan", RADIUS), nullptr);
  EXPECT_EQ(q("select count(*) from Users"), 1);
  EXPECT_EQ(q("select count(*) from Userstat"), 1);
}

TEST_F(sessions, CountersThatCouldNotBeReadAreNeverCountedOver) {
  t->sql("insert into Users (UserId, Name, Password) values (5, 'fred', 'fred');"
         "insert into Userstat (UserId, Hits, Blocked) values (5, 40, 3)");
  t->sql("alter table Userstat rename to Userstat_away");
  EXPECT_EQ(login("198.51.100.7", "fred", CONSOLE), nullptr);
  t->sql("alter table Userstat_away rename to Userstat");
  ASSERT_EQ(access(21, "198.51.100.7", "203.0.113.5", "/unlinked"), 1);
  EXPECT_EQ(qt("select Hits || ',' || Blocked from Userstat"), "40,3");

  ASSERT_NE(login("198.51.100.7", "fred", CONSOLE), nullptr);
  ASSERT_EQ(access(21, "198.51.100.7", "203.0.113.5", "/linked"), 1);
  EXPECT_EQ(qt("select Hits || ',' || Blocked from Userstat"), "41,3");
  EXPECT_EQ(q("select count(*) from GroupXRef where GroupType = 5"), 0) << "not a first login";
}

TEST_F(sessions, UpdateUserLoginDatesTheLastLogin) {
  t->sql("insert into Users (UserId, Name, Password, LastLogDate) values (5, 'fred', 'fred', 1)");
  track_entry *ws = login("198.51.100.7", "fred", CONSOLE);
  ASSERT_NE(ws, nullptr);
  EXPECT_EQ(q("select LastLogDate from Users"), 1) << "a login alone dates nothing";
  EXPECT_EQ(update_user_login(ws->user), 1);
  EXPECT_EQ(qt("select LastLogDate from Users"), today());
}

// Names reach err.log with every control byte, byte above 126 and
// backslash escaped: a name must not end a log line or forge another.
TEST_F(sessions, UserNamesAreLoggedEscaped) {
  t->sql("insert into Users (Name, Password) values ('eve', 'eve' || char(10) || 'Forced Logout "
         "[root]')");
  ASSERT_NE(login("198.51.100.7", "eve\nForced Logout [root]", CONSOLE), nullptr);
  for (int i = 0; i < 21; ++i) minute_passes();
  const std::string text = log();
  EXPECT_NE(text.find("Forced Logout [eve\\x0aForced Logout [root]]"), std::string::npos) << text;
  EXPECT_EQ(text.find("\nForced Logout [root]"), std::string::npos) << text;
}

class full_user_cache : public sessions {
 protected:
  void SetUp() override {
    sessions::SetUp();
    tracking_options sizes;
    sizes.user_cache_size = 1;
    ASSERT_EQ(tracking_start(sizes), 1);
    ASSERT_EQ(add_mask("198.051.100.XXX", 0, 0, MASKS_LOCAL), 1);
  }
};

TEST_F(full_user_cache, ALoginWithoutRoomIsLoggedAndTheWorkstationGoesOnWithoutAUser) {
  ASSERT_NE(login("198.51.100.7", "jo", RADIUS), nullptr);
  EXPECT_EQ(login("198.51.100.8", "k\x1b[2J\xff", RADIUS), nullptr);
  EXPECT_NE(log().find("Failed to get memory for user tracking [k\\x1b[2J\\xff] will not be "
                       "tracked."),
            std::string::npos)
      << log();
  ASSERT_EQ(access(21, "198.51.100.8", "203.0.113.5", "/anonymous"), 1);
  EXPECT_EQ(q("select UserId from XRef"), 0);
  EXPECT_EQ(q("select count(*) from Users"), 1);
}

}  // namespace
