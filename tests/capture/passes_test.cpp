// The main loop's passes against a real store: when full passes share a
// commit and when a pass commits alone, what a durable commit syncs, the
// journal kept to the checkpoint size, and on PostgreSQL the passes a
// broken connection took, held and stored once it is back.
#include <sys/socket.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "capture/passes.h"
#include "store/pg_server.h"
#include "support/scripted_driver.h"
#include "tracking/tracking_fixture.h"

namespace {

class passes : public tracking_test {
 protected:
  void SetUp() override {
    tracking_test::SetUp();
    const int room = 8 << 20;
    setsockopt(tap[1], SOL_SOCKET, SO_SNDBUFFORCE, &room, sizeof room);
  }

  // n accesses of one workstation to 10 sites, each with a page of its own.
  void send_accesses(int n) {
    for (int i = 0; i < n; ++i, ++sent) {
      const std::vector<uint8_t> rec =
          make_access_record('W', 21, "198.51.100.7", "203.0.113." + std::to_string(1 + sent % 10),
                             "00a0c9112233", 80, "/p/" + std::to_string(sent));
      ASSERT_EQ(send(tap[1], rec.data(), rec.size(), 0), static_cast<ssize_t>(rec.size()));
    }
  }

  // Runs passes as the main loop does until nothing waits; the commits
  // they made.
  long long run_all(const pass_limits &limits, int *calls = nullptr) {
    const long long before = db_write_stats(kw_db).commits;
    int n = 0;
    while (run_passes(limits).handled > 0) ++n;
    if (calls) *calls = n;
    return db_write_stats(kw_db).commits - before;
  }

  long sent = 0;
};

TEST_F(passes, FullPassesShareACommitWithinTheirBounds) {
  struct bound_case {
    const char *what;
    int records;
    pass_limits limits;
    long long commits;
  };
  const bound_case cases[] = {
      {"a quiet pass commits at once", 5, {21, 420, 100000}, 1},
      {"full passes in a row share one commit", 100, {21, 420, 100000}, 1},
      {"the record bound ends a commit, never inside a pass", 1000, {21, 420, 100000}, 3},
      {"a pass a commit when the group is one pass", 100, {21, 21, 100000}, 5},
      {"the time bound ends a commit after its first pass", 100, {21, 420, 0}, 5},
  };
  for (const bound_case &c : cases) {
    SCOPED_TRACE(c.what);
    const long long rows = q("select count(*) from XRef");
    send_accesses(c.records);
    EXPECT_EQ(run_all(c.limits), c.commits);
    EXPECT_EQ(q("select count(*) from XRef"), rows + c.records);
  }
  EXPECT_EQ(t->read_file("err.log").find("lost"), std::string::npos) << t->read_file("err.log");
  // Counted exactly, however the passes were committed.
  EXPECT_EQ(q("select Hits from Workstations where WorkstationAddress = '198.51.100.7'"), sent);
  EXPECT_EQ(q("select sum(Hits) from Sites"), sent);
}

TEST_F(passes, ADurableCommitSyncsTheJournalOnceAndNormalNever) {
  struct sync_case {
    bool durable;
    long long syncs_per_commit;
  };
  for (const sync_case c : {sync_case{true, 1}, sync_case{false, 0}}) {
    SCOPED_TRACE(c.durable ? "durable" : "NORMAL");
    db_set_write_policy(kw_db, db_write_policy{c.durable, 100000});
    const db_write_counts before = db_write_stats(kw_db);
    send_accesses(100);
    EXPECT_EQ(run_all({21, 21, 100000}), 5);
    const db_write_counts after = db_write_stats(kw_db);
    EXPECT_EQ(after.syncs - before.syncs, 5 * c.syncs_per_commit);
    EXPECT_EQ(after.checkpoints, before.checkpoints);
  }
  // A statement outside a batch commits without a sync of its own.
  const long long syncs = db_write_stats(kw_db).syncs;
  db_set_write_policy(kw_db, db_write_policy{});
  sql("insert into Parameter (Parameter, Value) values ('X', '1')");
  EXPECT_EQ(db_write_stats(kw_db).syncs, syncs);
}

TEST_F(passes, TheJournalStaysNearTheCheckpointSize) {
  constexpr int pages = 32;
  db_set_write_policy(kw_db, db_write_policy{true, pages});
  const std::string wal = t->db_path + "-wal";
  long long largest = 0;
  for (int round = 0; round < 20; ++round) {
    send_accesses(100);
    run_all({21, 420, 100000});
    struct stat st{};
    if (stat(wal.c_str(), &st) == 0 && st.st_size > largest) largest = st.st_size;
  }
  EXPECT_GT(db_write_stats(kw_db).checkpoints, 0);
  // The size, and at most one commit of 100 accesses past it.
  EXPECT_LT(largest, (pages + 200) * 4096LL);
  EXPECT_EQ(q("select count(*) from XRef"), sent);
}

TEST_F(passes, CommitSyncSettingTradesDurabilityAndComesBack) {
  ASSERT_TRUE(db_get_write_policy(kw_db).durable);
  sql("insert into Parameter (Parameter, Value) values ('COMMIT_SYNC', 'NORMAL')");
  ASSERT_EQ(load_parameters_db(), 1);
  EXPECT_FALSE(db_get_write_policy(kw_db).durable);
  sql("update Parameter set Value = 'FULL' where Parameter = 'COMMIT_SYNC'");
  ASSERT_EQ(load_parameters_db(), 1);
  EXPECT_TRUE(db_get_write_policy(kw_db).durable);
  sql("update Parameter set Value = 'NORMAL' where Parameter = 'COMMIT_SYNC'");
  ASSERT_EQ(load_parameters_db(), 1);
  sql("delete from Parameter where Parameter = 'COMMIT_SYNC'");
  ASSERT_EQ(load_parameters_db(), 1);
  EXPECT_TRUE(db_get_write_policy(kw_db).durable) << "a row taken out counts from the next load";
}

// The server ends the monitor's connection and turns it away for a while:
// the pass that found the connection broken, and every pass read until it
// is back, are held, not dispatched, and then stored once each, with
// their counters.
class passes_on_postgres : public on_each_store<passes> {};
INSTANTIATE_TEST_SUITE_P(Stores, passes_on_postgres, ::testing::Values(store_kind::postgres),
                         store_kind_name);

TEST_P(passes_on_postgres, PassesABrokenConnectionTookAreHeldAndStoredOnceItIsBack) {
  pg_test_server &server = pg_test_server::get();
  const pass_limits limits{21, 420, 100000};
  send_accesses(30);
  run_all(limits);
  ASSERT_EQ(q("select count(*) from XRef"), 30);
  const std::string db = qt("select current_database()");
  const pass_counts before = pass_stats();

  ASSERT_TRUE(server.admin_sql("ALTER DATABASE " + db + " ALLOW_CONNECTIONS false"));
  ASSERT_TRUE(server.admin_sql("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = '" +
                               db + "'"));
  send_accesses(50);
  run_all(limits);
  EXPECT_GE(pass_stats().held - before.held, 3);  // 50 records: three passes at least
  EXPECT_EQ(pass_stats().replayed, before.replayed);
  EXPECT_EQ(pass_stats().lost, before.lost);

  // Back: once the monitor's next try to connect is due, the held passes
  // are stored, with the five read meanwhile if that try was not due yet
  // (they wait with the held ones).
  ASSERT_TRUE(server.admin_sql("ALTER DATABASE " + db + " ALLOW_CONNECTIONS true"));
  send_accesses(5);
  for (int waited = 0; pass_stats().replayed == before.replayed && waited < 100; ++waited) {
    run_all(limits);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  run_all(limits);
  const std::string log = t->read_file("err.log");
  EXPECT_EQ(pass_stats().replayed - before.replayed, pass_stats().held - before.held) << log;
  EXPECT_EQ(pass_stats().dropped, before.dropped);
  EXPECT_EQ(q("select count(*) from XRef"), sent) << log;
  EXPECT_EQ(q("select Hits from Workstations where WorkstationAddress = '198.51.100.7'"), sent);
  EXPECT_EQ(q("select sum(Hits) from Sites"), sent);
  EXPECT_EQ(q("select count(*) from XRef x left join Pages p on p.PageId = x.PageId where p.PageId is null"),
            0);
  EXPECT_NE(log.find("Lost the connection to database"), std::string::npos) << log;
  EXPECT_NE(log.find("Passes held until the store is back"), std::string::npos) << log;
  const size_t stored = log.find("Passes held while the store was away are stored: ");
  ASSERT_NE(stored, std::string::npos) << log;
  const size_t records = log.find(" records", stored);
  ASSERT_NE(records, std::string::npos) << log;
  const size_t number = log.rfind(' ', records - 1) + 1;
  const int held_records = std::atoi(log.substr(number, records - number).c_str());
  EXPECT_TRUE(held_records == 50 || held_records == 55) << log;
  EXPECT_EQ(log.find("records lost"), std::string::npos) << log;
}

// Host records through the passes, on each store: one Hosts row per site
// and name, counted exactly however the passes were committed, and every
// access row on its host's row (HostId 0 without a name).
class passes_with_hosts : public on_each_store<passes> {};
INSTANTIATE_TEST_SUITE_P(Stores, passes_with_hosts, EACH_STORE, store_kind_name);

TEST_P(passes_with_hosts, HostRowsAreCountedWithTheAccessRows) {
  const char *const names[] = {"a.example.org", "b.example.org", "c.example.org", ""};
  long long accesses = 0;
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 60; ++i, ++accesses) {
      const std::string host = names[i % 4];
      if (!host.empty()) {
        const std::vector<uint8_t> h = make_host_record(1, host);
        ASSERT_EQ(send(tap[1], h.data(), h.size(), 0), static_cast<ssize_t>(h.size()));
      }
      const std::vector<uint8_t> rec =
          make_access_record('W', i % 3 == 0 ? 22 : 21, "198.51.100.7",
                             "203.0.113." + std::to_string(1 + (i / 4) % 2), "00a0c9112233", 80,
                             "/h/" + std::to_string(i % 7));
      ASSERT_EQ(send(tap[1], rec.data(), rec.size(), 0), static_cast<ssize_t>(rec.size()));
    }
    run_all({21, 420, 100000});
  }
  const std::string log = t->read_file("err.log");
  EXPECT_EQ(q("select count(*) from XRef"), accesses) << log;
  // Three names on each of the two sites.
  EXPECT_EQ(q("select count(*) from Hosts"), 6) << log;
  EXPECT_EQ(q("select count(*) from XRef where HostId = 0"), accesses / 4);
  EXPECT_EQ(q("select count(*) from Hosts h where h.Hits + h.Blocked <> (select count(*) from XRef x "
              "where x.HostId = h.HostId and x.SiteId = h.SiteId)"),
            0);
  EXPECT_EQ(q("select sum(Blocked) from Hosts"),
            q("select count(*) from XRef where HostId > 0 and Violation = 1"));
  EXPECT_EQ(q("select sum(Hits + Blocked) from Hosts"), accesses - accesses / 4);
}

}  // namespace
