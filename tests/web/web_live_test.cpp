// The live feed, on either store: server-sent events of the accesses
// recorded after the browser's last one, resumed where a reconnecting
// browser was, and ended with the session.
#include <atomic>
#include <mutex>
#include <thread>

#include "web_fixture.h"

namespace {

class web_live : public web_test {
 protected:
  void SetUp() override {
    web_test::SetUp();
    sign_in();
  }

  int64_t newest() { return browser.get_json("/api/live?limit=1")["newest"].get<int64_t>(); }

  void add_access(const std::string &title) {
    store.sql("insert into Pages (SiteId, PageTitle, DateInt) values (1, '" + title + "', " +
              std::to_string(today_int()) +
              ");"
              "insert into XRef (WorkStationId, SiteId, PageId, UserId, Violation, DateInt, "
              "TimeInt) select 2, 1, max(PageId), 0, 1, " +
              std::to_string(today_int()) + ", 120000 from Pages");
  }
};

WEB_STORES(web_live);

// Reads a feed on a thread of its own until stop() or the feed's end.
struct feed_reader {
  std::mutex mu;
  std::string text;
  std::atomic<bool> stop{false}, ended{false};
  int status = -1;
  std::thread thread;

  void start(const web_client &c, const std::string &path, const httplib::Headers &extra = {}) {
    httplib::Headers h = c.headers();
    h.insert(extra.begin(), extra.end());
    thread = std::thread([this, c, path, h] {
      httplib::Client cli = c.client();
      httplib::Result r = cli.Get(path, h, [this](const char *data, size_t n) {
        std::lock_guard<std::mutex> lock(mu);
        text.append(data, n);
        return !stop.load();
      });
      if (r) status = r->status;
      ended = true;
    });
  }
  bool wait_for(const std::string &part, int timeout_ms = 5000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(mu);
        if (text.find(part) != std::string::npos) return true;
      }
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  std::string seen() {
    std::lock_guard<std::mutex> lock(mu);
    return text;
  }
  ~feed_reader() {
    stop = true;
    if (thread.joinable()) thread.join();
  }
};

TEST_P(web_live, NewAccessesArriveAsEvents) {
  const int64_t from = newest();
  feed_reader feed;
  feed.start(browser, "/live/feed?after=" + std::to_string(from));
  ASSERT_TRUE(feed.wait_for("retry: 2000")) << feed.seen();
  EXPECT_EQ(feed.seen().find("event: access"), std::string::npos);  // nothing old

  add_access("<img src=x onerror=alert(2)>");
  const std::string id = std::to_string(from + 1);
  ASSERT_TRUE(feed.wait_for("id: " + id + "\nevent: access\ndata: ")) << feed.seen();
  ASSERT_TRUE(feed.wait_for("}\n\n"));
  const std::string text = feed.seen();
  const size_t at = text.find("data: ") + 6;
  json access = json::parse(text.substr(at, text.find('\n', at) - at));
  EXPECT_EQ(access["id"], from + 1);
  EXPECT_EQ(access["verdict"], "blocked");
  EXPECT_EQ(access["workstation"]["address"], "198.51.100.8");
  EXPECT_EQ(access["site"]["name"], "www.example.test");
  EXPECT_EQ(access["description"], "<img src=x onerror=alert(2)>");
  EXPECT_EQ(text.find('<'), std::string::npos);
}

// An IPv6 workstation's access to an IPv6 site: the addresses as their
// rows hold them, RFC 5952's texts.
TEST_P(web_live, IPv6AddressesArriveAsTheirTexts) {
  const int64_t from = newest();
  feed_reader feed;
  feed.start(browser, "/live/feed?after=" + std::to_string(from));
  ASSERT_TRUE(feed.wait_for("retry: 2000")) << feed.seen();
  store.sql("insert into Workstations (WorkstationAddress, WorkstationName, LType) values "
            "('2001:db8:1::7', 'six', 'L');"
            "insert into Sites (SiteAddress, SiteName) values ('2001:db8:ff::5', 'www6.example.test');"
            "insert into Pages (SiteId, PageTitle, DateInt) select SiteId, 'HTTP:/six', " +
            std::to_string(today_int()) +
            " from Sites where SiteAddress = '2001:db8:ff::5';"
            "insert into XRef (WorkStationId, SiteId, PageId, UserId, Violation, DateInt, TimeInt) "
            "select w.WorkstationId, s.SiteId, p.PageId, 0, 0, " +
            std::to_string(today_int()) +
            ", 120000 from Workstations w, Sites s, Pages p where w.WorkstationAddress = "
            "'2001:db8:1::7' and s.SiteAddress = '2001:db8:ff::5' and p.PageTitle = 'HTTP:/six'");
  ASSERT_TRUE(feed.wait_for("event: access\ndata: ")) << feed.seen();
  ASSERT_TRUE(feed.wait_for("}\n\n"));
  const std::string text = feed.seen();
  const size_t at = text.find("data: ") + 6;
  json access = json::parse(text.substr(at, text.find('\n', at) - at));
  EXPECT_EQ(access["workstation"]["address"], "2001:db8:1::7");
  EXPECT_EQ(access["site"]["address"], "2001:db8:ff::5");
  EXPECT_EQ(access["description"], "HTTP:/six");
}

// A browser that reconnects sends the id of the last event it had.
TEST_P(web_live, ResumesAfterTheLastEventId) {
  const int64_t last = newest();
  feed_reader feed;
  feed.start(browser, "/live/feed", {{"Last-Event-ID", std::to_string(last - 2)}});
  EXPECT_TRUE(feed.wait_for("id: " + std::to_string(last - 1) + "\n")) << feed.seen();
  EXPECT_TRUE(feed.wait_for("id: " + std::to_string(last) + "\n")) << feed.seen();
  EXPECT_EQ(feed.seen().find("id: " + std::to_string(last - 2) + "\n"), std::string::npos);
}

TEST_P(web_live, EndsWithTheSession) {
  feed_reader feed;
  feed.start(browser, "/live/feed");
  ASSERT_TRUE(feed.wait_for("retry: 2000"));
  ASSERT_EQ(status_of(browser.post("/signout", {{"token", browser.token()}})), 303);
  EXPECT_TRUE(feed.wait_for("event: end")) << feed.seen();
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!feed.ended && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(feed.ended) << "the feed stayed open after the sign-out";
}

TEST_P(web_live, BadStartIsRefused) {
  for (const char *path : {"/live/feed?after=x", "/live/feed?after=-1", "/live/feed?from=1"})
    EXPECT_EQ(status_of(browser.get(path)), 400) << path;
}

}  // namespace
