// Reading and decoding driver records, the text clean-up, the image
// filter, the access path through the dispatcher (descriptions, the image
// filter, stamps, unknown types) and the access tick.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "device/channel.h"
#include "capture/events.h"
#include "capture/capture_fixture.h"
#include "service/scheduler.h"
#include "support/scripted_driver.h"
#include "tracking/entries.h"
#include "tracking/tracking_fixture.h"

namespace {

using bytes = std::vector<uint8_t>;

bytes numbered(size_t n) {
  bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i + 1);
  return b;
}

// ---- Reading from the device.

class ReadEvent : public device_pair_test {};

TEST_F(ReadEvent, TenBytesAreNoRecordElevenAre) {
  bytes ten = make_access_record('D', 0, "0.0.0.0", "0.0.0.0", "", 0, "");
  ten.resize(10);
  driver_send(ten);
  EXPECT_EQ(read_device_event(), 0);

  bytes eleven = ten;
  eleven.push_back(0);
  driver_send(eleven);
  verbose = 1;
  testing::internal::CaptureStdout();
  EXPECT_EQ(read_device_event(), 1);
  std::fflush(stdout);
  std::string out = testing::internal::GetCapturedStdout();
  // The dump of the text shows the zeroed rest of the buffer.
  EXPECT_NE(out.find("Driver triggered DUMP\n"), std::string::npos);
  EXPECT_NE(out.find("   0: 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "), std::string::npos);
  EXPECT_EQ(read_device_event(), 0);  // nothing more waits
}

TEST_F(ReadEvent, NothingWaitingAndEmptyPacketsAreNotALostDriver) {
  EXPECT_EQ(read_device_event(), 0);
  driver_send({});
  EXPECT_EQ(read_device_event(), 0);
  EXPECT_NE(device_handle, DEVICE_INVALID);
  driver_send(make_access_record('D', 0, "0.0.0.0", "0.0.0.0", "", 0, "x"));
  EXPECT_EQ(read_device_event(), 1);
  EXPECT_EQ(err_text().find("KAPTR device lost"), std::string::npos);
}

TEST_F(ReadEvent, LongerPacketIsOneRecord) {
  bytes big = numbered(400);
  big[0] = 'D';
  big[1] = 0;
  driver_send(big);
  driver_send(make_access_record('D', 0, "0.0.0.0", "0.0.0.0", "", 0, "next"));
  EXPECT_EQ(read_device_event(), 1);
  EXPECT_EQ(read_device_event(), 1);
  EXPECT_EQ(read_device_event(), 0);
}

TEST_F(ReadEvent, LostDriverGivesNoRecordsAndOneLogLine) {
  driver_send(make_access_record('D', 0, "0.0.0.0", "0.0.0.0", "", 0, "last"));
  close_driver();
  EXPECT_EQ(read_device_event(), 1);  // what was queued is still read
  EXPECT_EQ(read_device_event(), 0);
  EXPECT_EQ(device_handle, DEVICE_INVALID);
  EXPECT_EQ(read_device_event(), 0);
  EXPECT_EQ(device_write_command(DEV_TICK), 0);
  EXPECT_EQ(count_of(err_text(), "KAPTR device lost"), 1u);
}

TEST_F(ReadEvent, DumpRecordOutsideDebugModeDoesNothing) {
  driver_send(make_access_record('D', 0, "0.0.0.0", "0.0.0.0", "", 0, "quiet"));
  testing::internal::CaptureStdout();
  EXPECT_EQ(read_device_event(), 1);
  std::fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(err_text().find("quiet"), std::string::npos);
}

// ---- Text clean-up and the image filter.

struct clean_case {
  std::string in;
  std::string out;
};

class CleanText : public ::testing::TestWithParam<clean_case> {};

TEST_P(CleanText, Result) {
  uint8_t text[EVENT_TEXT_SIZE] = {};
  std::memcpy(text, GetParam().in.data(), std::min(GetParam().in.size(), sizeof text));
  clean_event_text(text);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(text)), GetParam().out);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, CleanText,
    ::testing::Values(clean_case{"/index.html", "/index.html"},
                      clean_case{"/a b", "/a"},
                      clean_case{"/a\r\nHost: x", "/a"},
                      clean_case{"/a\nb", "/a"},
                      clean_case{"say\"hi\"|more", "say`hi`!more"},
                      clean_case{"", ""},
                      clean_case{" leading", ""},
                      // No terminator at all: cut at 180.
                      clean_case{std::string(EVENT_TEXT_SIZE, 'a'), std::string(EVENT_TEXT_MAX, 'a')},
                      clean_case{std::string(179, 'b') + " tail", std::string(179, 'b')}));

struct image_case {
  const char *text;
  int image;
};

class ImageFilter : public ::testing::TestWithParam<image_case> {};

TEST_P(ImageFilter, Result) {
  EXPECT_EQ(is_image_text(GetParam().text), GetParam().image) << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(Texts, ImageFilter,
                         ::testing::Values(image_case{"/logo.gif", 1}, image_case{"/LOGO.GIF", 1},
                                           image_case{"/photo.jpg", 1}, image_case{"/PHOTO.JPG", 1},
                                           image_case{".gif", 1}, image_case{"/logo.Gif", 0},
                                           image_case{"/logo.jPg", 0}, image_case{"/logogif", 0},
                                           image_case{"gif", 0}, image_case{".gi", 0},
                                           image_case{"", 0}, image_case{"/a.gif/", 0},
                                           image_case{"/a.jpeg", 0}, image_case{"/a.png", 0}));

// ---- The access path through the dispatcher, on a store.

// Records go through dispatch_device_event as read from the driver; what
// became of them is read back from the store and the caches.
class Dispatch : public tracking_test {
 protected:
  int saved_minute = 0;

  void SetUp() override {
    tracking_test::SetUp();
    saved_minute = minute_count;
    minute_count = 0;
    access_tick_count = 0;
  }
  void TearDown() override {
    minute_count = saved_minute;
    access_tick_count = 0;
    tracking_test::TearDown();
  }

  static void dispatch(char type, uint16_t port, const std::string &text,
                       const char *client = "198.51.100.7", const char *site = "203.0.113.5") {
    bytes rec = make_access_record(static_cast<uint16_t>(type), 21, client, site, "00a0c9112233",
                                   port, text);
    device_event ev;
    decode_device_event(rec.data(), rec.size(), &ev);
    dispatch_device_event(&ev);
  }

  long long xref_rows() const { return q("SELECT count(*) FROM XRef"); }
  // The page text of the latest recorded access.
  std::string last_title() const {
    return qt("SELECT g.PageTitle FROM XRef x JOIN Pages g ON g.PageId = x.PageId "
              "ORDER BY x.ID DESC LIMIT 1");
  }
};

struct description_case {
  char type;
  uint16_t port;
  const char *text;
  const char *description;
};

void PrintTo(const description_case &c, std::ostream *os) {
  *os << c.type << " port " << c.port << " \"" << c.text << "\"";
}

class Descriptions : public Dispatch, public ::testing::WithParamInterface<description_case> {};

TEST_P(Descriptions, RecordedAsThePageText) {
  const description_case &c = GetParam();
  dispatch(c.type, c.port, c.text);
  EXPECT_EQ(xref_rows(), 1);
  EXPECT_EQ(last_title(), c.description);
}

INSTANTIATE_TEST_SUITE_P(
    Types, Descriptions,
    ::testing::Values(description_case{'W', 80, "/index.html", "HTTP:/index.html"},
                      description_case{'W', 8080, "/index.html", "HTTP::8080/index.html"},
                      description_case{'W', 443, "", "HTTP::443"},
                      // Through a web proxy: the port is the one the URL names.
                      description_case{'W', 3128, "http://203.0.113.9:8080/a.html",
                                       "HTTP::8080/a.html"},
                      description_case{'W', 3128, "http://203.0.113.9/b.html", "HTTP:/b.html"},
                      description_case{'W', 80, "/say\"hi\"|x more", "HTTP:/say`hi`!x"},
                      description_case{'B', 7000, "payload", "GENERIC: payload"},
                      description_case{'F', 21, "pub/file.tar", "FTP GET: pub/file.tar"},
                      description_case{'T', 21, "incoming/up.txt", "FTP PUT: incoming/up.txt"},
                      description_case{'G', 70, "gopher.example/1", "GOPHER://gopher.example/1"},
                      description_case{'L', 23, "login", "TELNET: login"}));

TEST_F(Dispatch, NewsGroupThenAccessAndPost) {
  minute_count = 7;
  dispatch('g', 119, "comp.lang.c");
  EXPECT_EQ(xref_rows(), 0) << "a group selection is no access";
  track_entry *ws = cached_client("198.51.100.7");
  ASSERT_NE(ws, nullptr);
  EXPECT_STREQ(ws->news_group, "comp.lang.c");
  EXPECT_EQ(ws->last_seen, 0) << "nothing is stamped for a group selection";
  EXPECT_EQ(access_tick_count, 0);

  dispatch('a', 119, "ignored");
  EXPECT_EQ(last_title(), "News Access : comp.lang.c");
  dispatch('p', 119, "ignored");
  EXPECT_EQ(last_title(), "News Post : comp.lang.c");
  EXPECT_EQ(xref_rows(), 2);
  EXPECT_EQ(access_tick_count, 2);
}

TEST_F(Dispatch, NewsGroupIsCutAt150) {
  dispatch('g', 119, std::string(EVENT_TEXT_MAX, 'n'));
  track_entry *ws = cached_client("198.51.100.7");
  ASSERT_NE(ws, nullptr);
  EXPECT_EQ(std::strlen(ws->news_group), 150u);
}

TEST_F(Dispatch, LongTextIsCutToTheRequest) {
  dispatch('W', 8080, std::string(EVENT_TEXT_MAX, 'x'));
  const std::string title = last_title();
  EXPECT_EQ(title.size(), ACCESS_TEXT_SIZE - 1);
  EXPECT_EQ(title.substr(0, 10), "HTTP::8080");
}

TEST_F(Dispatch, UnknownTypeIsReportedWithADumpAndCountsNoAccess) {
  access_tick_count = 5;
  dispatch('Z', 80, "what");
  std::string text = log();
  EXPECT_EQ(count_of(text, "Unknown Message from Device (Z)"), 1u) << text;
  EXPECT_NE(text.find("   0: 77 68 61 74 00"), std::string::npos) << text;
  EXPECT_NE(text.find("  16: 00"), std::string::npos) << text;
  EXPECT_EQ(access_tick_count, 5);
  EXPECT_EQ(xref_rows(), 0);
  EXPECT_EQ(q("SELECT count(*) FROM Pages"), 0);
  // Resolution ran before the type was found unknown.
  EXPECT_EQ(q("SELECT count(*) FROM Workstations WHERE WorkstationAddress = '198.51.100.7'"), 1);
  EXPECT_EQ(q("SELECT count(*) FROM Sites WHERE SiteAddress = '203.0.113.5'"), 1);

  // A known type next is counted.
  dispatch('W', 80, "/after");
  EXPECT_EQ(access_tick_count, 6);
  EXPECT_EQ(count_of(log(), "Unknown Message"), 1u);
}

struct image_path_case {
  char type;
  const char *text;
  bool recorded;
};

TEST_F(Dispatch, ImageFilterAppliesToWebAccessesOnly) {
  const image_path_case cases[] = {
      {'W', "/logo.gif", false}, {'W', "/photo.JPG", false}, {'W', "/logo.Gif", true},
      {'F', "/logo.gif", true},  {'B', "/photo.jpg", true},  {'G', "/a.GIF", true},
  };
  int n = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(1, c.type) + " " + c.text);
    // A workstation of its own each, so a dropped record leaves no row.
    const std::string client = "198.51.100." + std::to_string(20 + n++);
    const long long before = xref_rows();
    dispatch(c.type, 80, c.text, client.c_str());
    EXPECT_EQ(xref_rows() - before, c.recorded ? 1 : 0);
    EXPECT_EQ(q("SELECT count(*) FROM Workstations WHERE WorkstationAddress = '" + client + "'"),
              c.recorded ? 1 : 0)
        << "an image is dropped before resolution";
  }
}

TEST_F(Dispatch, AnAccessStampsItsEntriesWithTheMinute) {
  minute_count = 7;
  dispatch('W', 80, "/one");
  track_entry *ws = cached_client("198.51.100.7");
  track_entry *site = cached_site("203.0.113.5");
  ASSERT_NE(ws, nullptr);
  ASSERT_NE(site, nullptr);
  EXPECT_EQ(ws->first_seen, 7);
  EXPECT_EQ(ws->last_seen, 7);
  EXPECT_EQ(site->last_seen, 7);

  minute_count = 9;
  dispatch('W', 80, "/two");
  EXPECT_EQ(ws->first_seen, 7) << "the surf session goes on";
  EXPECT_EQ(ws->last_seen, 9);
  EXPECT_EQ(site->last_seen, 9);

  // Through a web proxy: the proxy is the server the record named.
  minute_count = 11;
  dispatch('W', 3128, "http://203.0.113.9:8080/a.html", "198.51.100.7", "203.0.113.1");
  auto *proxy = static_cast<track_entry *>(table_find(key_of(ipa("203.0.113.1")), proxy_cache));
  ASSERT_NE(proxy, nullptr);
  EXPECT_EQ(proxy->last_seen, 11);
  ASSERT_NE(cached_site("203.0.113.9"), nullptr);
  EXPECT_EQ(cached_site("203.0.113.9")->last_seen, 11);
  EXPECT_EQ(site->last_seen, 9) << "the site not reached keeps its stamp";

  // The user logged in at the workstation.
  track_entry user{};
  user.type = ENTRY_RADIUS_USER;
  std::snprintf(user.name, sizeof user.name, "fred");
  ws->user = &user;
  minute_count = 13;
  dispatch('W', 80, "/three");
  ws->user = nullptr;
  EXPECT_EQ(user.last_seen, 13);
  EXPECT_EQ(ws->last_seen, 13);
  EXPECT_EQ(ws->first_seen, 7);
}

// ---- The access tick.

class AccessTick : public device_pair_test {};

TEST_F(AccessTick, EveryFortyFirstAccessWritesOneTick) {
  auto ticks_after = [&](int accesses) {
    for (int i = 0; i < accesses; ++i) count_access_tick();
    size_t ticks = 0;
    for (const auto &p : driver_received())
      if (hex_bytes(p) == "16 00 00 00 00 00") ++ticks;
      else ADD_FAILURE() << "unexpected packet " << hex_bytes(p);
    return ticks;
  };
  EXPECT_EQ(ticks_after(40), 0u);
  EXPECT_EQ(ticks_after(1), 1u);  // the 41st
  EXPECT_EQ(access_tick_count, 0);
  EXPECT_EQ(ticks_after(40), 0u);
  EXPECT_EQ(ticks_after(1), 1u);  // the 82nd
}

TEST_F(AccessTick, PrintedInDebugMode) {
  verbose = 1;
  testing::internal::CaptureStdout();
  for (int i = 0; i < 41; ++i) count_access_tick();
  std::fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "c***********TICK*************\n");
}

}  // namespace
