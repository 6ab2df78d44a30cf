// Reading and decoding driver records, the text clean-up, the image
// filter, the access descriptions and the access tick.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "capture/channel.h"
#include "capture/events.h"
#include "capture_fixture.h"
#include "support/scripted_driver.h"
#include "tracking/entries.h"

namespace {

using bytes = std::vector<uint8_t>;

bytes numbered(size_t n) {
  bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i + 1);
  return b;
}

// ---- Decoding.

TEST(DecodeEvent, FieldsOfAFullRecord) {
  bytes rec = make_access_record('W', 21, "198.51.100.7", "203.0.113.5", "00a0c9112233", 8080,
                                 "/index.html");
  device_event ev;
  decode_device_event(rec.data(), rec.size(), &ev);
  EXPECT_EQ(ev.type, 'W');
  EXPECT_EQ(ev.status, 21);
  EXPECT_EQ(hex_bytes(bytes(ev.client_address, ev.client_address + 4)), "c6 33 64 07");
  EXPECT_EQ(hex_bytes(bytes(ev.site_address, ev.site_address + 4)), "cb 00 71 05");
  EXPECT_EQ(hex_bytes(bytes(ev.client_mac, ev.client_mac + 6)), "00 a0 c9 11 22 33");
  EXPECT_EQ(ev.port, 8080);  // little-endian, not network order
  EXPECT_STREQ(reinterpret_cast<const char *>(ev.text), "/index.html");
}

TEST(DecodeEvent, ShortRecordReadsZeroBeyondItsEnd) {
  bytes rec = numbered(11);
  device_event ev;
  std::memset(&ev, 0x5a, sizeof ev);
  decode_device_event(rec.data(), rec.size(), &ev);
  EXPECT_EQ(ev.type, 0x0201);
  EXPECT_EQ(ev.status, 0x0403);
  EXPECT_EQ(hex_bytes(bytes(ev.site_address, ev.site_address + 4)), "09 0a 0b 00");
  EXPECT_EQ(ev.port, 0);
  for (uint8_t b : ev.client_mac) EXPECT_EQ(b, 0);
  for (uint8_t b : ev.text) ASSERT_EQ(b, 0);
}

TEST(DecodeEvent, RecordsOfEveryLengthWithRandomContent) {
  std::mt19937 rng(20240601);
  for (size_t len = 0; len <= DEVICE_EVENT_SIZE; ++len) {
    for (int round = 0; round < 20; ++round) {
      // Exactly len bytes on the heap, so that a read past them is caught
      // by the address sanitizer build.
      std::unique_ptr<uint8_t[]> rec(new uint8_t[len ? len : 1]);
      for (size_t i = 0; i < len; ++i) rec[i] = static_cast<uint8_t>(rng());
      device_event ev;
      decode_device_event(rec.get(), len, &ev);
      if (len >= 2) {
        EXPECT_EQ(ev.type, rec[0] | rec[1] << 8);
      }
      if (len < DEVICE_EVENT_SIZE) {
        for (size_t i = len > EVENT_TEXT_OFFSET ? len - EVENT_TEXT_OFFSET : 0; i < EVENT_TEXT_SIZE; ++i)
          ASSERT_EQ(ev.text[i], 0) << "len " << len << " text byte " << i;
      }
      clean_event_text(ev.text);
      ASSERT_LE(std::strlen(reinterpret_cast<const char *>(ev.text)), EVENT_TEXT_MAX);
      is_image_text(reinterpret_cast<const char *>(ev.text));
    }
  }
}

TEST(DecodeEvent, MoreThan208BytesAreIgnored) {
  bytes rec = numbered(300);
  device_event ev;
  decode_device_event(rec.data(), rec.size(), &ev);
  EXPECT_EQ(ev.text[EVENT_TEXT_SIZE - 1], 208);  // byte 207 holds 208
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

// ---- Descriptions.

class Description : public device_pair_test {
 protected:
  track_entry client{};
  track_entry site{};
  access_request request{};

  void SetUp() override {
    device_pair_test::SetUp();
    request.client = &client;
    request.site = &site;
  }

  // 1 and the description for a record of type, port and text.
  int describe(uint16_t type, uint16_t port, const std::string &text) {
    bytes rec = make_access_record(type, 21, "198.51.100.7", "203.0.113.5", "00a0c9112233",
                                   port, text);
    device_event ev;
    decode_device_event(rec.data(), rec.size(), &ev);
    clean_event_text(ev.text);
    request.type = static_cast<int16_t>(type);
    request.port = ev.port;
    std::memset(request.text, 0, sizeof request.text);
    return build_access_description(&request, &ev);
  }
};

struct description_case {
  char type;
  uint16_t port;
  const char *text;
  const char *description;
};

class Descriptions : public Description, public ::testing::WithParamInterface<description_case> {};

TEST_P(Descriptions, Text) {
  const description_case &c = GetParam();
  ASSERT_EQ(describe(static_cast<uint16_t>(c.type), c.port, c.text), 1);
  EXPECT_STREQ(request.text, c.description);
}

INSTANTIATE_TEST_SUITE_P(
    Types, Descriptions,
    ::testing::Values(description_case{'W', 80, "/index.html", "HTTP:/index.html"},
                      description_case{'W', 8080, "/index.html", "HTTP::8080/index.html"},
                      description_case{'W', 443, "", "HTTP::443"},
                      description_case{'B', 7000, "payload", "GENERIC: payload"},
                      description_case{'F', 21, "pub/file.tar", "FTP GET: pub/file.tar"},
                      description_case{'T', 21, "incoming/up.txt", "FTP PUT: incoming/up.txt"},
                      description_case{'G', 70, "gopher.example/1", "GOPHER://gopher.example/1"},
                      description_case{'L', 23, "login", "TELNET: login"}));

TEST_F(Description, NewsGroupThenAccessAndPost) {
  EXPECT_EQ(describe('g', 119, "comp.lang.c"), 0);
  EXPECT_STREQ(client.news_group, "comp.lang.c");
  ASSERT_EQ(describe('a', 119, "ignored"), 1);
  EXPECT_STREQ(request.text, "News Access : comp.lang.c");
  ASSERT_EQ(describe('p', 119, "ignored"), 1);
  EXPECT_STREQ(request.text, "News Post : comp.lang.c");
}

TEST_F(Description, NewsGroupIsCutAt150) {
  EXPECT_EQ(describe('g', 119, std::string(EVENT_TEXT_MAX, 'n')), 0);
  EXPECT_EQ(std::strlen(client.news_group), 150u);
}

TEST_F(Description, LongTextIsCutToTheRequest) {
  ASSERT_EQ(describe('W', 8080, std::string(EVENT_TEXT_MAX, 'x')), 1);
  EXPECT_EQ(std::strlen(request.text), ACCESS_TEXT_SIZE - 1);
  EXPECT_EQ(std::string(request.text, 10), "HTTP::8080");
}

TEST_F(Description, UnknownTypeIsReportedWithADump) {
  EXPECT_EQ(describe('Z', 80, "what"), 0);
  std::string log = err_text();
  EXPECT_EQ(count_of(log, "Unknown Message from Device (Z)"), 1u);
  EXPECT_NE(log.find("   0: 77 68 61 74 00"), std::string::npos);
  EXPECT_NE(log.find("  16: 00"), std::string::npos);
  EXPECT_EQ(access_tick_count, 0);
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
