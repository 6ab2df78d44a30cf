// Recording a resolved access: page rows, counters, XRef rows, usage events
// and automatic blocking.
#include <iterator>
#include <string>
#include <vector>

#include "tracking/tracking_fixture.h"

namespace {

using recording = tracking_test;

void set_text(char *dest, size_t size, const char *text) { std::snprintf(dest, size, "%s", text); }

TEST_F(recording, APassedAccessCountsAHitEverywhere) {
  ASSERT_EQ(access(21, "198.51.100.7", "203.0.113.5", "/index.html"), 1);
  ASSERT_EQ(access(21, "198.51.100.7", "203.0.113.5", "/index.html"), 1);
  const int ws = last.client->id, site = last.site->id;

  EXPECT_EQ(q("select count(*) from Pages"), 1);
  EXPECT_EQ(qt("select PageTitle from Pages"), "HTTP:/index.html");
  EXPECT_EQ(q("select Hits * 10 + Blocked from Workstations"), 20);
  EXPECT_EQ(q("select Hits * 10 + Blocked from Sites"), 20);
  EXPECT_EQ(last.client->hits, 2);
  EXPECT_EQ(last.site->hits, 2);
  EXPECT_EQ(q("select count(*) from XRef where Violation = 0 and UserId = 0 and ProxyId = 0 and "
              "WorkStationId = " + std::to_string(ws) + " and SiteId = " + std::to_string(site) +
              " and PageId = " + std::to_string(last.page_id)),
            2);
  int32_t date = 0, time = 0;
  db_datetime_int(&date, &time);
  EXPECT_EQ(q("select min(DateInt) from XRef"), date);
  EXPECT_EQ(q("select DateInt from Sites"), date);

  const std::vector<sent_event> one = {{EV_WS_ACCESS, OBJ_WORKSTATION, ws},
                                       {EV_SITE_ACCESS, OBJ_SITE, site}};
  std::vector<sent_event> both = one;
  both.insert(both.end(), one.begin(), one.end());
  EXPECT_EQ(seen_events(), both);
}

TEST_F(recording, ABlockedAccessCountsBlockedWithItsEventsFirst) {
  ASSERT_EQ(access(20, "198.51.100.7", "203.0.113.5", "/denied"), 1);
  const int ws = last.client->id, site = last.site->id;
  EXPECT_EQ(q("select Hits * 10 + Blocked from Workstations"), 1);
  EXPECT_EQ(q("select Hits * 10 + Blocked from Sites"), 1);
  EXPECT_EQ(q("select Violation from XRef"), 1);
  EXPECT_EQ(seen_events(), (std::vector<sent_event>{{EV_WS_BLOCKED, OBJ_WORKSTATION, ws},
                                                    {EV_WS_ACCESS, OBJ_WORKSTATION, ws},
                                                    {EV_SITE_BLOCKED, OBJ_SITE, site},
                                                    {EV_SITE_ACCESS, OBJ_SITE, site}}));
}

TEST_F(recording, AccessesOfALoggedInUserCountForTheUser) {
  t->sql("insert into Userstat (UserId, Hits, Blocked) values (42, 5, 1)");
  track_entry *ws = lookup_client(ipa("198.51.100.7"), TEST_MAC, nullptr);
  ASSERT_NE(ws, nullptr);
  track_entry user;
  std::memset(&user, 0, sizeof user);
  user.id = 42;
  user.hits = 5;
  user.blocked = 1;
  ws->user = &user;

  ASSERT_EQ(access(21, "198.51.100.7", "203.0.113.5", "/a"), 1);
  ASSERT_EQ(access(22, "198.51.100.7", "203.0.113.5", "/a"), 1);
  EXPECT_EQ(q("select Hits * 10 + Blocked from Userstat"), 62);
  EXPECT_EQ(q("select count(*) from XRef where UserId = 42"), 2);
  int n_user_access = 0, n_user_blocked = 0;
  for (const sent_event &e : seen_events()) {
    if (e.type == EV_USER_ACCESS) ++n_user_access;
    if (e.type == EV_USER_BLOCKED) ++n_user_blocked;
    if (e.type == EV_USER_ACCESS || e.type == EV_USER_BLOCKED) {
      EXPECT_EQ(e.object_type, OBJ_USER);
      EXPECT_EQ(e.object_id, 42);
    }
  }
  EXPECT_EQ(n_user_access, 2);
  EXPECT_EQ(n_user_blocked, 1);
  ws->user = nullptr;
}

TEST_F(recording, ANotMonitoredSiteOrWorkstationLeavesNoTrace) {
  t->sql("insert into Sites (SiteAddress, SiteName, MonitorLevel) values ('203.0.113.8', 'q', 0)");
  ASSERT_EQ(add_mask("198.051.100.033", 0, 3, MASKS_WKCNT), 1);
  EXPECT_EQ(access(21, "198.51.100.7", "203.0.113.8", "/quiet"), 0);
  EXPECT_EQ(access(20, "198.51.100.33", "203.0.113.5", "/quiet"), 0);
  EXPECT_NE(cached_site("203.0.113.8"), nullptr);  // resolved, then left alone
  EXPECT_NE(cached_client("198.51.100.33"), nullptr);
  EXPECT_EQ(q("select count(*) from Pages"), 0);
  EXPECT_EQ(q("select count(*) from XRef"), 0);
  EXPECT_EQ(q("select sum(Hits + Blocked) from Sites"), 0);
  EXPECT_EQ(q("select sum(Hits + Blocked) from Workstations"), 0);
  EXPECT_TRUE(seen_events().empty());
}

// A web-proxy access whose proxy row could not be made: its insert was
// refused, or its select failed (then no insert may be tried, since the
// row might exist). Either way the access counts for the workstation and
// the site, not for the proxy, and XRef names the entry's id as it stands.
TEST_F(recording, AProxyWithoutARowCountsForNoneButIsNamedInXRef) {
  struct failure {
    const char *name;
    bool refused_insert;  // else the select fails
    const char *proxy;
    const char *path;
  };
  const failure failures[] = {
      {"failed select", false, "203.0.113.61", "/via-61"},
      {"refused insert", true, "203.0.113.60", "/via-60"},
  };
  ASSERT_EQ(access(21, "198.51.100.7", "203.0.113.5", "/warm-up"), 1);
  int hits = 1;
  std::vector<track_entry *> proxies;
  for (const failure &f : failures) {
    SCOPED_TRACE(f.name);
    if (f.refused_insert)
      t->sql("CREATE TRIGGER no_proxys BEFORE INSERT ON Proxys BEGIN SELECT RAISE(ABORT, "
             "'refused'); END;");
    else
      db_fail_next(1);  // workstation and site are cached: the proxy's select comes first
    const std::string url = std::string("http://203.0.113.5") + f.path;
    ASSERT_EQ(access(21, "198.51.100.7", f.proxy, url.c_str()), 1);
    ++hits;
    ASSERT_NE(last.proxy, nullptr);
    EXPECT_EQ(addr(last.proxy), f.proxy);
    EXPECT_EQ(addr(last.site), "203.0.113.5");
    EXPECT_LT(last.proxy->id, 1);
    EXPECT_EQ(last.proxy->hits + last.proxy->blocked, 0);
    EXPECT_EQ(q("select Hits from Workstations"), hits);
    EXPECT_EQ(q("select Hits from Sites"), hits);
    EXPECT_EQ(q("select count(*) from Proxys"), 0);
    EXPECT_EQ(q("select ProxyId from XRef order by ID desc limit 1"), last.proxy->id);
    proxies.push_back(last.proxy);
  }
  const std::string l = log();
  EXPECT_NE(l.find("Select Failed @get_proxid_db"), std::string::npos);
  EXPECT_NE(l.find("Insert Failed @lookup_proxy_db"), std::string::npos);
  EXPECT_EQ(l.find("Insert Failed @lookup_proxy_db"), l.rfind("Insert Failed @lookup_proxy_db"))
      << "an insert was tried after the failed select";

  // With the store working again, the next access through each proxy makes
  // its row and counts for it.
  t->sql("DROP TRIGGER no_proxys");
  for (size_t i = 0; i < std::size(failures); ++i) {
    SCOPED_TRACE(failures[i].name);
    ASSERT_EQ(access(21, "198.51.100.7", failures[i].proxy, "http://203.0.113.5/again"), 1);
    EXPECT_EQ(last.proxy, proxies[i]);
    EXPECT_GT(last.proxy->id, 0);
    EXPECT_EQ(q(std::string("select Hits from Proxys where ProxAddress = '") +
                failures[i].proxy + "'"),
              1);
    EXPECT_EQ(q("select ProxyId from XRef order by ID desc limit 1"), last.proxy->id);
  }
  EXPECT_EQ(q("select count(*) from Proxys"), 2);
}

TEST_F(recording, PageTextsAreStoredAsTheyStand) {
  // Texts as the driver may send them (a space would end the text).
  const char *texts[] = {
      "/it's-a-quote",
      "/100%25%s%d%n",
      "/back\\slash\\",
      "/x');DELETE/**/FROM/**/XRef;--",
      "/'/**/OR/**/1=1/**/--",
      "/?q=a'b''c",
  };
  for (const char *text : texts) {
    SCOPED_TRACE(text);
    ASSERT_EQ(access(21, "198.51.100.7", "203.0.113.5", text), 1);
    ASSERT_GT(last.page_id, 0);
    EXPECT_EQ(qt("select PageTitle from Pages where PageId = " + std::to_string(last.page_id)),
              std::string("HTTP:") + text);
    // And found again as the same page.
    const int page = last.page_id;
    ASSERT_EQ(access(21, "198.51.100.7", "203.0.113.5", text), 1);
    EXPECT_EQ(last.page_id, page);
  }
  EXPECT_EQ(q("select count(*) from Pages"), 6);
  EXPECT_EQ(q("select count(*) from XRef"), 12);
}

TEST_F(recording, AFailedStatementNeverStopsTheNextAccess) {
  ASSERT_EQ(access(21, "198.51.100.7", "203.0.113.5", "/a"), 1);
  ASSERT_EQ(q("select count(*) from XRef"), 1);

  // With the entries known, the page lookup is the first statement: its
  // failure stops that access before any counter moves.
  db_fail_next(1);
  EXPECT_EQ(access(21, "198.51.100.7", "203.0.113.5", "/b"), 0);
  EXPECT_EQ(q("select count(*) from XRef"), 1);
  EXPECT_EQ(cached_client("198.51.100.7")->hits, 1);
  EXPECT_EQ(q("select count(*) from Pages"), 1);
  ASSERT_EQ(access(21, "198.51.100.7", "203.0.113.5", "/b"), 1);
  EXPECT_EQ(q("select count(*) from XRef"), 2);
  EXPECT_EQ(q("select Hits from Sites"), 2);

  // A failed counter update keeps the count in memory; the next one writes
  // the total.
  access_request request = last;
  db_fail_next(1);
  update_clientcount_db(&request);
  EXPECT_EQ(request.client->hits, 3);
  EXPECT_EQ(q("select Hits from Workstations"), 2);
  ASSERT_EQ(access(21, "198.51.100.7", "203.0.113.5", "/b"), 1);
  EXPECT_EQ(q("select Hits from Workstations"), 4);
  EXPECT_NE(log().find("Update Failed @update_clientcount_db"), std::string::npos);

  // A failed XRef insert loses that row only.
  request = last;
  db_fail_next(1);
  insert_pagexref_db(&request, 0);
  ASSERT_EQ(access(21, "198.51.100.7", "203.0.113.5", "/b"), 1);
  EXPECT_EQ(q("select count(*) from XRef"), 4);
  EXPECT_NE(log().find("Insert Failed @insert_pagexref_db"), std::string::npos);
}

class autoblocking : public tracking_test {
 protected:
  void SetUp() override {
    tracking_test::SetUp();
    set_text(AUTOBLOCK, sizeof AUTOBLOCK, "Adult");
    set_text(BLOCKLIST, sizeof BLOCKLIST, "\n\ncasino\nPoKeR\n");
  }
  long long usage(const char *site) {
    return q(std::string("select UsageLevel from Sites where SiteAddress = '") + site + "'");
  }
};

TEST_F(autoblocking, AListedWordInTheNameOrTextBlocksTheSiteAtItsFirstAccess) {
  t->sql("insert into Sites (SiteAddress, SiteName) values ('203.0.113.20', 'www.CASINO.test');"
         "insert into GroupXRef (GroupId, AddressId, GroupType) values (5, 1, 2)");
  ASSERT_EQ(access(21, "198.51.100.7", "203.0.113.20", "/index.html"), 1);
  EXPECT_EQ(usage("203.0.113.20"), 3);
  int32_t date = 0, time = 0;
  db_datetime_int(&date, &time);
  EXPECT_EQ(q("select BlockedDate from Sites where SiteId = 1"), date);
  EXPECT_EQ(q("select GroupId from GroupXRef where AddressId = 1 and GroupType = 2"), 6);
  EXPECT_EQ(driver_records(), (std::vector<sent_address>{{DEV_SITE_BLOCK, "203.0.113.20", 2}}));
  EXPECT_TRUE(last.site->flags & FLAG_RESTRICTED);
  // The access itself was let through by the driver and counts as a hit.
  EXPECT_EQ(q("select Hits * 10 + Blocked from Sites where SiteId = 1"), 10);
  EXPECT_EQ(q("select Violation from XRef"), 0);
  EXPECT_EQ(seen_events().back(), (sent_event{EV_SITE_AUTOBLOCK, OBJ_SITE, 1}));
  EXPECT_NE(log().find("AUTOBLOCK 203.0.113.20"), std::string::npos);

  // In the text, in any letter case.
  ASSERT_EQ(access(21, "198.51.100.7", "203.0.113.21", "/play-Poker-now.html"), 1);
  EXPECT_EQ(usage("203.0.113.21"), 3);

  // A second access runs no second block.
  seen_events().clear();
  ASSERT_EQ(access(20, "198.51.100.7", "203.0.113.21", "/poker"), 1);
  EXPECT_EQ(driver_records(), (std::vector<sent_address>{{DEV_SITE_BLOCK, "203.0.113.21", 2}}));
  for (const sent_event &e : seen_events()) EXPECT_NE(e.type, EV_SITE_AUTOBLOCK);
}

TEST_F(autoblocking, EmptyPiecesOfTheListMatchNothing) {
  ASSERT_EQ(access(21, "198.51.100.7", "203.0.113.22", "/harmless.html"), 1);
  EXPECT_EQ(usage("203.0.113.22"), 1);
  EXPECT_TRUE(driver_records().empty());
}

TEST_F(autoblocking, OperatorBlockedOrOpenSitesAreNeverAutoBlocked) {
  t->sql("insert into Sites (SiteAddress, SiteName, UsageLevel) values "
         "('203.0.113.23', 'casino-a', 2), ('203.0.113.24', 'casino-b', 0)");
  ASSERT_EQ(access(21, "198.51.100.7", "203.0.113.23", "/casino"), 1);
  ASSERT_EQ(access(21, "198.51.100.7", "203.0.113.24", "/casino"), 1);
  EXPECT_EQ(usage("203.0.113.23"), 2);
  EXPECT_EQ(usage("203.0.113.24"), 0);
  EXPECT_TRUE(driver_records().empty());
  EXPECT_EQ(q("select count(*) from XRef"), 2);
}

TEST_F(autoblocking, NoGroupNameNoBlocking) {
  AUTOBLOCK[0] = '\0';
  ASSERT_EQ(access(21, "198.51.100.7", "203.0.113.25", "/casino"), 1);
  EXPECT_EQ(usage("203.0.113.25"), 1);
}

}  // namespace

namespace {

// Every value of the record path is bound, so its statement texts are
// fixed: once each has been seen, accesses to new pages, sites and
// workstations prepare nothing more.
TEST_F(recording, TheRecordPathPreparesNothingOnceWarm) {
  ASSERT_EQ(access(21, "198.51.100.7", "203.0.113.5", "/warm"), 1);
  ASSERT_EQ(access(17, "198.51.100.7", "203.0.113.5", "/warm"), 1);
  ASSERT_EQ(access(21, "198.51.100.7", "203.0.113.1", "http://203.0.113.6/via-proxy"), 1);
  const db_statement_counts before = db_statement_stats(kw_db);
  for (int i = 0; i < 20; ++i) {
    const std::string ws = "198.51.100." + std::to_string(20 + i % 4);
    const std::string site = "203.0.113." + std::to_string(30 + i);
    ASSERT_EQ(access(i % 3 ? 21 : 17, ws.c_str(), site.c_str(), ("/p" + std::to_string(i)).c_str()),
              1);
  }
  const db_statement_counts after = db_statement_stats(kw_db);
  EXPECT_EQ(after.prepares, before.prepares);
  EXPECT_GE(after.hits - before.hits, 20 * 4);
}

}  // namespace

namespace {

// A pass whose writes are lost leaves cached entries whose rows were made
// in it and are gone; once told, they read their rows again, and the next
// access makes them anew instead of counting against missing rows.
TEST_F(recording, ALostPassIsForgottenByTheCaches) {
  t->sql("CREATE TRIGGER lose BEFORE INSERT ON XRef BEGIN SELECT RAISE(ROLLBACK, 'lost'); END;");
  ASSERT_EQ(db_begin(kw_db), 1);
  access(21, "198.51.100.7", "203.0.113.5", "/lost");
  EXPECT_EQ(db_commit(kw_db), 0);
  tracking_forget_rows();
  EXPECT_EQ(q("select count(*) from Workstations"), 0);
  EXPECT_EQ(q("select count(*) from Sites"), 0);

  t->sql("DROP TRIGGER lose");
  ASSERT_EQ(access(21, "198.51.100.7", "203.0.113.5", "/kept"), 1);
  EXPECT_EQ(q("select count(*) from XRef x join Workstations w on w.WorkstationId = "
              "x.WorkStationId join Sites s on s.SiteId = x.SiteId"),
            1);
  EXPECT_EQ(q("select Hits from Sites"), 1);
}

}  // namespace
