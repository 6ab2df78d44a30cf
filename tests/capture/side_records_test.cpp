// Charge, RADIUS and version records from the driver, built as the driver
// sends them and taken through the dispatcher.
#include <string>
#include <vector>

#include "capture/side_records.h"
#include "support/scripted_driver.h"
#include "tracking/sessions.h"
#include "tracking/tracking_fixture.h"

namespace {

device_event decoded(const std::vector<uint8_t> &bytes) {
  device_event ev;
  EXPECT_EQ(decode_device_event(bytes.data(), bytes.size(), &ev), 1);
  return ev;
}

class side_records : public tracking_test {
 protected:
  void SetUp() override {
    tracking_test::SetUp();
    charge_log = logit_init((t->install_dir + "charge.log").c_str(), 1);
    ASSERT_NE(charge_log, nullptr);
  }
  void TearDown() override {
    logit_close(&charge_log);
    tracking_test::TearDown();
  }

  void dispatch(const std::vector<uint8_t> &bytes) {
    device_event ev = decoded(bytes);
    dispatch_device_event(&ev);
  }
  std::string charges() const { return t->read_file("charge.log"); }
  track_entry *workstation(const char *dotted) {
    track_entry *ws = lookup_client(ipa(dotted), TEST_MAC, nullptr);
    EXPECT_NE(ws, nullptr);
    EXPECT_GT(ws ? ws->id : 0, 0);
    return ws;
  }
  const radius_slot *pending(const char *dotted) {
    return static_cast<const radius_slot *>(table_find(key_of(ipa(dotted)), radius_table));
  }
  int slots_in_use() const {
    int n = 0;
    for (const radius_slot &s : radius_slots) n += s.in_use;
    return n;
  }
};

// ---- Charge figures ('N')

TEST_F(side_records, AChargeRecordIsLoggedForTheWorkstationItNames) {
  workstation("198.51.100.7");
  struct charge_case {
    const char *name;
    const char *first;
    const char *second;
    uint8_t flags;
    uint16_t port;
    uint32_t frames;
    uint32_t bytes;
    const char *line;  // the charge.log line, or null when the record is dropped
  };
  const charge_case cases[] = {
      {"flags 2: the first is the workstation", "198.51.100.7", "203.0.113.5", 2, 80, 10, 1500,
       "CLI:[198.51.100.7]<->[203.0.113.5] Pr:50 Fr:10 By:1500"},
      {"flags 0: the second is", "203.0.113.5", "198.51.100.7", 0, 0x1f90, 3, 120,
       "CLI:[198.51.100.7]<->[203.0.113.5] Pr:1f90 Fr:3 By:120"},
      {"other flag bits beside 2", "198.51.100.7", "203.0.113.6", 0xff, 5, 1, 0xffffffff,
       "CLI:[198.51.100.7]<->[203.0.113.6] Pr:05 Fr:1 By:-1"},
      {"flags 0 naming an address not cached", "198.51.100.7", "203.0.113.5", 0, 80, 10, 1,
       nullptr},
      {"no frames", "198.51.100.7", "203.0.113.5", 2, 80, 0, 99, nullptr},
  };
  for (const charge_case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = charges();
    dispatch(make_charge_record(c.first, c.second, c.flags, 1, c.port, c.frames, c.bytes));
    const std::string added = charges().substr(before.size());
    if (c.line) {
      EXPECT_NE(added.find(std::string(c.line) + "\n"), std::string::npos) << added;
      EXPECT_EQ(std::count(added.begin(), added.end(), '\n'), 1) << added;
    } else {
      EXPECT_EQ(added, "");
    }
  }
  // Only the charge record handler looks the address up: none is made.
  EXPECT_EQ(cached_client("203.0.113.5"), nullptr);
  EXPECT_EQ(q("select count(*) from Workstations"), 1);
}

TEST_F(side_records, ChargesSumPerDayApplicationPortAndUser) {
  track_entry *ws = workstation("198.51.100.7");
  const int id = ws->id;
  dispatch(make_charge_record("198.51.100.7", "203.0.113.5", 2, 3, 80, 10, 1000));
  dispatch(make_charge_record("203.0.113.9", "198.51.100.7", 0, 3, 80, 5, 500));
  dispatch(make_charge_record("198.51.100.7", "203.0.113.5", 2, 3, 443, 1, 40));
  dispatch(make_charge_record("198.51.100.7", "203.0.113.5", 2, 4, 80, 2, 60));
  track_entry user{};
  user.id = 42;
  ws->user = &user;
  dispatch(make_charge_record("198.51.100.7", "203.0.113.5", 2, 3, 80, 7, 70));
  ws->user = nullptr;

  auto row = [&](int app, int port, int user_id) {
    return qt("select Frames || '/' || Bytes from DayAccount where ApplicationID = " +
              std::to_string(app) + " and Port = " + std::to_string(port) +
              " and WorkstationID = " + std::to_string(id) +
              " and UserID = " + std::to_string(user_id) + " and TimeInt = 0 and SiteID = 0");
  };
  EXPECT_EQ(row(3, 80, 0), "15/1500");
  EXPECT_EQ(row(3, 443, 0), "1/40");
  EXPECT_EQ(row(4, 80, 0), "2/60");
  EXPECT_EQ(row(3, 80, 42), "7/70");
  EXPECT_EQ(q("select count(*) from DayAccount"), 4);
}

TEST_F(side_records, AWorkstationWithoutItsRowIsLoggedButNotCounted) {
  track_entry *ws = workstation("198.51.100.7");
  ws->id = -1;  // its row could not be read
  dispatch(make_charge_record("198.51.100.7", "203.0.113.5", 2, 3, 80, 10, 1000));
  EXPECT_NE(charges().find("CLI:[198.51.100.7]<->[203.0.113.5] Pr:50 Fr:10 By:1000"),
            std::string::npos);
  EXPECT_EQ(q("select count(*) from DayAccount"), 0);
}

// ---- RADIUS ('R', 'r', 'O')

TEST_F(side_records, ALoginSeenWaitsInItsSlotWithTheNameCut) {
  struct name_case {
    const char *name;
    std::string sent;
    std::string kept;
  };
  const name_case cases[] = {
      {"plain", "alice", "alice"},
      {"longer than the slot", std::string(150, 'n'), std::string(99, 'n')},
      {"taken as it is", "Bob \"x\"|y", "Bob \"x\"|y"},
  };
  for (const name_case &c : cases) {
    SCOPED_TRACE(c.name);
    dispatch(make_radius_record('R', "198.51.100.7", c.sent));
    const radius_slot *slot = pending("198.51.100.7");
    ASSERT_NE(slot, nullptr);
    EXPECT_EQ(std::string(slot->user_name), c.kept);
    EXPECT_EQ(slots_in_use(), 1) << "a new login of the address reuses its slot";
  }
  EXPECT_EQ(cached_client("198.51.100.7"), nullptr) << "nothing is logged in before 'r'";
}

TEST_F(side_records, AnAcceptedLoginLogsTheUserInOnce) {
  dispatch(make_radius_record('r', "198.51.100.7"));  // no 'R' before it
  EXPECT_EQ(cached_client("198.51.100.7"), nullptr);
  EXPECT_EQ(q("select count(*) from Users"), 0);

  dispatch(make_radius_record('R', "198.51.100.7", "alice"));
  dispatch(make_radius_record('r', "198.51.100.7"));
  EXPECT_EQ(pending("198.51.100.7"), nullptr);
  EXPECT_EQ(slots_in_use(), 0);
  track_entry *ws = cached_client("198.51.100.7");
  ASSERT_NE(ws, nullptr);
  ASSERT_NE(ws->user, nullptr);
  EXPECT_STREQ(ws->user->name, "alice/RADUSER");
  EXPECT_EQ(ws->user->type, ENTRY_RADIUS_USER);
  int32_t today = 0;
  db_datetime_int(&today, nullptr);
  EXPECT_EQ(q("select LastLogDate from Users where Name = 'alice/RADUSER'"), today);

  const std::string before = log();
  dispatch(make_radius_record('r', "198.51.100.7"));  // the pending login is gone
  EXPECT_EQ(log(), before);
  EXPECT_EQ(q("select count(*) from Users"), 1);
  EXPECT_EQ(q("select count(*) from Userstat"), 1);
}

TEST_F(side_records, AFullPoolDropsTheLoginUntilASlotIsFree) {
  for (int i = 0; i < RADIUS_SLOTS; ++i) {
    const std::string client = "198.51.100." + std::to_string(i + 1);
    dispatch(make_radius_record('R', client, "u" + std::to_string(i)));
  }
  EXPECT_EQ(slots_in_use(), RADIUS_SLOTS);
  dispatch(make_radius_record('R', "198.51.100.200", "late"));
  EXPECT_EQ(pending("198.51.100.200"), nullptr);

  dispatch(make_radius_record('r', "198.51.100.1"));
  dispatch(make_radius_record('R', "198.51.100.200", "late"));
  ASSERT_NE(pending("198.51.100.200"), nullptr);
  EXPECT_STREQ(pending("198.51.100.200")->user_name, "late");
}

TEST_F(side_records, ALogoutUnlinksTheUser) {
  dispatch(make_radius_record('R', "198.51.100.7", "alice"));
  dispatch(make_radius_record('r', "198.51.100.7"));
  track_entry *ws = cached_client("198.51.100.7");
  ASSERT_NE(ws, nullptr);
  ASSERT_NE(ws->user, nullptr);

  dispatch(make_radius_record('O', "198.51.100.7"));
  EXPECT_EQ(ws->user, nullptr);
  EXPECT_EQ(ws->type, ENTRY_WORKSTATION);
  dispatch(make_radius_record('O', "198.51.100.8"));
  EXPECT_NE(log().find("User logout but could not find user memory block."), std::string::npos);
}

// ---- The driver's version ('V')

TEST_F(side_records, TheVersionIsStoredBehindOurOwn) {
  t->sql("INSERT INTO Parameter (Parameter, Value) VALUES ('VERSION', ''), ('VERSIONINT', '')");
  struct version_case {
    const char *name;
    std::string text;
    std::string stored;
  };
  const version_case cases[] = {
      {"a version", "2.1b", "4.5-2.1b"},
      {"empty", "", "4.5-"},
      {"cut to 79 in all", std::string(120, '7'), "4.5-" + std::string(75, '7')},
  };
  for (const version_case &c : cases) {
    SCOPED_TRACE(c.name);
    dispatch(make_version_record(c.text));
    EXPECT_EQ(qt("select Value from Parameter where Parameter = 'VERSIONINT'"), c.stored);
    EXPECT_EQ(qt("select Value from Parameter where Parameter = 'VERSION'"), "Kestrelwatch 4.0");
    EXPECT_NE(log().find("Version = " + c.stored + "\n"), std::string::npos);
  }

  // A text that fills the record to its end, without a terminator.
  device_event ev = decoded(make_version_record(""));
  std::memset(ev.text, '8', sizeof ev.text);
  dispatch_device_event(&ev);
  EXPECT_EQ(qt("select Value from Parameter where Parameter = 'VERSIONINT'"),
            "4.5-" + std::string(75, '8'));
}

TEST_F(side_records, AVersionTextCannotForgeALogLine) {
  dispatch(make_version_record("1.0\r\n2024-01-01 00:00:00 FORGED\x1b\xff"));
  const std::string text = log();
  EXPECT_NE(text.find("Version = 4.5-1.0\\x0d\\x0a2024-01-01 00:00:00 FORGED\\x1b\\xff\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("\n2024-01-01 00:00:00 FORGED"), std::string::npos);
}

}  // namespace
