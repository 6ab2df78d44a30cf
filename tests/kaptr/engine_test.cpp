// The engine from frames to records: each access type from a whole
// conversation, the fields every record carries, the charge record of a
// finished connection, the volume counters and the adapter's own traffic.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "apps/apps.h"
#include "frames_fixture.h"

using namespace kaptr_test;

namespace {

void expect_header(const device_event &ev, const endpoint &client, const endpoint &srv,
                   uint16_t status = KAPTR_PASSED) {
  EXPECT_EQ(ev.status, status);
  EXPECT_EQ(0, std::memcmp(ev.client_address, client.ip, 4));
  EXPECT_EQ(0, std::memcmp(ev.site_address, srv.ip, 4));
  EXPECT_EQ(0, std::memcmp(ev.client_mac, client.mac, 6));
  EXPECT_EQ(ev.port, srv.port);
}

struct access_case {
  const char *name;
  uint16_t port;
  std::vector<std::string> client;
  std::string types;                         // the access records, in order
  std::vector<std::optional<std::string>> texts;  // nullopt: not checked
};

class AccessRecords : public testing::TestWithParam<access_case> {};

TEST_P(AccessRecords, OneConversationGivesItsRecordsThenItsCharge) {
  const access_case &tc = GetParam();
  harness h;
  const endpoint ws = workstation(), srv = server(tc.port);
  conversation conv(h, ws, srv);
  conv.play_all(tc.client, {"200 ok\r\n"});

  ASSERT_EQ(h.types(), tc.types + "N");
  for (size_t i = 0; i < tc.types.size(); ++i) {
    SCOPED_TRACE(i);
    expect_header(h.records[i], ws, srv);
    if (i < tc.texts.size() && tc.texts[i]) {
      EXPECT_EQ(text_of(h.records[i]), *tc.texts[i]);
      // The record ends right after the text's terminator.
      EXPECT_EQ(h.lengths[i], EVENT_TEXT_OFFSET + tc.texts[i]->size() + 1);
    }
  }
  expect_header(h.records.back(), ws, srv);
}

INSTANTIATE_TEST_SUITE_P(
    Engine, AccessRecords,
    testing::Values(
        access_case{"http",
                    80,
                    {"GET /index.html HTTP/1.1\r\nHost: www.example.com\r\n\r\n",
                     "GET /about.html HTTP/1.1\r\nHost: www.example.com\r\n\r\n"},
                    "WW",
                    {"/index.html", "/about.html"}},
        access_case{"http_on_other_port",
                    8000,
                    {"GET /x HTTP/1.0\r\n\r\n"},
                    "W",
                    {"/x"}},
        access_case{"tls", 443, {client_hello("www.example.com")}, "B", {"www.example.com"}},
        access_case{"ftp",
                    21,
                    {"USER anonymous\r\n", "PASS guest\r\n", "RETR pub/file.txt\r\n",
                     "STOR upload.bin\r\n", "QUIT\r\n"},
                    "FT",
                    {"pub/file.txt", "upload.bin"}},
        access_case{"gopher", 70, {"/docs/about\r\n"}, "G", {"/docs/about"}},
        access_case{"nntp",
                    119,
                    {"GROUP comp.lang.c\r\n", "ARTICLE 12\r\n", "POST\r\n",
                     "Subject: hi\r\n\r\nGROUP not.a.command\r\n.\r\n", "QUIT\r\n"},
                    "gap",
                    {"comp.lang.c", std::nullopt, std::nullopt}},
        access_case{"nothing_to_report", 5000, {"hello there\r\n"}, "", {}}),
    [](const testing::TestParamInfo<access_case> &info) { return std::string(info.param.name); });

TEST(Engine, TelnetSessionIsReportedOnceWhenTheHandshakeCompletes) {
  harness h;
  const endpoint ws = workstation(), srv = server(23);
  conversation conv(h, ws, srv);
  conv.handshake();
  ASSERT_EQ(h.types(), "L");
  expect_header(h.records[0], ws, srv);
  EXPECT_EQ(text_of(h.records[0]), "");
  conv.server_sends("\xff\xfd\x18");
  conv.client_sends("\xff\xfb\x18");
  conv.client_sends("ls\r\n");
  conv.close();
  EXPECT_EQ(h.types(), "LN");
}

TEST(Engine, TelnetSeenInMidStreamIsReportedAtItsFirstClientData) {
  harness h;
  const endpoint ws = workstation(), srv = server(23);
  conversation conv(h, ws, srv);
  conv.server_sends("login: ");
  EXPECT_EQ(h.types(), "");
  conv.client_sends("fred\r\n");
  conv.client_sends("ls\r\n");
  EXPECT_EQ(h.types(), "L");
}

TEST(Engine, SocksRequestIsSentAsItCameThenTheProxiedStreamIsParsed) {
  harness h;
  const endpoint ws = workstation(), proxy = server(1080);
  const uint8_t dest[4] = {203, 0, 113, 9};
  const std::string request = socks4_request(dest, 8080, "fred");
  conversation conv(h, ws, proxy);
  conv.handshake();
  conv.client_sends(request);
  conv.server_sends(std::string("\0\x5a\x1f\x90\xcb\x00\x71\x09", 8));
  conv.client_sends("GET /through HTTP/1.1\r\nHost: x\r\n\r\n");
  conv.close();

  ASSERT_EQ(h.types(), "$WN");
  expect_header(h.records[0], ws, proxy);
  EXPECT_EQ(h.lengths[0], EVENT_TEXT_OFFSET + request.size());
  EXPECT_EQ(0, std::memcmp(h.records[0].text, request.data(), request.size()));
  EXPECT_EQ(h.records[0].text[2] << 8 | h.records[0].text[3], 8080);
  expect_header(h.records[1], ws, proxy);
  EXPECT_EQ(text_of(h.records[1]), "/through");
}

TEST(Engine, SocksRequestAndItsFirstProxiedRequestInOneSegment) {
  harness h;
  const endpoint ws = workstation(), proxy = server(1080);
  const uint8_t dest[4] = {0, 0, 0, 1};
  conversation conv(h, ws, proxy);
  conv.handshake();
  conv.client_sends(socks4_request(dest, 80, "", "www.example.com") +
                    "GET /a HTTP/1.1\r\n\r\n");
  EXPECT_EQ(h.types(), "$W");
}

TEST(Engine, LongTextIsCutToTheRecordWithItsTerminator) {
  harness h;
  const std::string path = "/" + std::string(300, 'a');
  conversation conv(h, workstation(), server(80));
  conv.handshake();
  conv.client_sends("GET " + path + " HTTP/1.1\r\n\r\n");
  ASSERT_EQ(h.types(), "W");
  EXPECT_EQ(h.lengths[0], DEVICE_EVENT_SIZE);
  EXPECT_EQ(text_of(h.records[0]), path.substr(0, EVENT_TEXT_SIZE - 1));
  EXPECT_EQ(h.records[0].text[EVENT_TEXT_SIZE - 1], 0);
}

// Charge data (record byte 26 on).
struct charge {
  uint8_t first[4], second[4];
  uint8_t flags, application;
  uint16_t port;
  uint32_t frames, bytes;
};
charge charge_of(const device_event &ev) {
  charge c;
  const uint8_t *t = ev.text;
  std::memcpy(c.first, t, 4);
  std::memcpy(c.second, t + 4, 4);
  c.flags = t[9];
  c.application = t[10];
  c.port = static_cast<uint16_t>(t[16] | t[17] << 8);
  c.frames = static_cast<uint32_t>(t[20] | t[21] << 8 | t[22] << 16 | t[23] << 24);
  c.bytes = static_cast<uint32_t>(t[24] | t[25] << 8 | t[26] << 16 | t[27] << 24);
  return c;
}

// The frames and bytes a conversation put on the wire, tallied as played.
struct tally {
  uint32_t frames = 0, bytes = 0;
  void add(const kaptr_test::bytes &f) {
    ++frames;
    bytes += static_cast<uint32_t>(f.size());
  }
};

enum class ending { both_fins, server_rst, client_rst, idle, flush };

class ChargeRecord : public testing::TestWithParam<ending> {};

TEST_P(ChargeRecord, CarriesBothDirectionsFramesAndBytesHoweverTheConnectionEnds) {
  engine_options o = harness::default_options();
  o.idle_timeout_s = 30;
  harness h(o);
  const endpoint ws = workstation(), srv = server(80);
  uint32_t cs = 7000, ss = 90000;
  tally t;
  auto play = [&](const bytes &f) {
    t.add(f);
    h.play(f);
  };
  const std::string req = "GET / HTTP/1.1\r\n\r\n", resp = "HTTP/1.1 200 OK\r\n\r\nhello";
  play(tcp_frame(ws, srv, cs, 0, TCP_SYN));
  play(tcp_frame(srv, ws, ss, cs + 1, TCP_SYN | TCP_ACK));
  play(tcp_frame(ws, srv, cs + 1, ss + 1, TCP_ACK));
  play(tcp_frame(ws, srv, cs + 1, ss + 1, TCP_ACK | TCP_PSH, req));
  const uint32_t cn = cs + 1 + static_cast<uint32_t>(req.size());
  play(tcp_frame(srv, ws, ss + 1, cn, TCP_ACK | TCP_PSH, resp));
  const uint32_t sn = ss + 1 + static_cast<uint32_t>(resp.size());
  switch (GetParam()) {
    case ending::both_fins:
      play(tcp_frame(ws, srv, cn, sn, TCP_FIN | TCP_ACK));
      EXPECT_EQ(h.types(), "W");
      play(tcp_frame(srv, ws, sn, cn + 1, TCP_FIN | TCP_ACK));
      h.play(tcp_frame(ws, srv, cn + 1, sn + 1, TCP_ACK));  // after the end: not charged
      break;
    case ending::server_rst:
      play(tcp_frame(srv, ws, sn, cn, TCP_RST | TCP_ACK));
      break;
    case ending::client_rst:
      play(tcp_frame(ws, srv, cn, sn, TCP_RST));
      break;
    case ending::idle:
      h.wait_ms(29000);
      EXPECT_EQ(h.types(), "W");
      h.wait_ms(1500);
      break;
    case ending::flush:
      engine_flush(h.now_us);
      break;
  }
  ASSERT_EQ(h.types(), "WN");
  const device_event &n = h.records[1];
  expect_header(n, ws, srv);
  const charge c = charge_of(n);
  EXPECT_EQ(0, std::memcmp(c.first, ws.ip, 4));
  EXPECT_EQ(0, std::memcmp(c.second, srv.ip, 4));
  EXPECT_EQ(c.flags, 2);
  EXPECT_EQ(c.application, application_id(80));
  EXPECT_EQ(c.port, 80);
  EXPECT_EQ(c.frames, t.frames);
  EXPECT_EQ(c.bytes, t.bytes);

  // Ended once: nothing more when time passes or the capture ends.
  h.wait_ms(60000);
  engine_flush(h.now_us);
  EXPECT_EQ(h.types(), "WN");
}

INSTANTIATE_TEST_SUITE_P(Engine, ChargeRecord,
                         testing::Values(ending::both_fins, ending::server_rst, ending::client_rst,
                                         ending::idle, ending::flush));

TEST(Engine, ConnectionFirstSeenInMidStreamTakesTheLowerPortAsTheServer) {
  harness h;
  const endpoint ws = workstation(51000), srv = server(80);
  conversation conv(h, ws, srv);
  // The server's segment comes first: it still is the server.
  conv.server_sends("HTTP/1.1 200 OK\r\n\r\n");
  conv.client_sends("GET /next HTTP/1.1\r\n\r\n");
  engine_flush(h.now_us);
  ASSERT_EQ(h.types(), "WN");
  expect_header(h.records[0], ws, srv);
  EXPECT_EQ(text_of(h.records[0]), "/next");
  const charge c = charge_of(h.records[1]);
  EXPECT_EQ(0, std::memcmp(c.first, ws.ip, 4));
  EXPECT_EQ(c.port, 80);
  EXPECT_EQ(c.frames, 4u);
}

TEST(Engine, ActiveFtpDataConnectionIsChargedToTheWorkstation) {
  harness h;
  const endpoint ws = workstation(49379), data = server(20);
  conversation conv(h, data, ws);  // the server's port 20 sends the SYN
  conv.handshake();
  conv.client_sends(std::string(1000, 'd'));
  conv.close();
  ASSERT_EQ(h.types(), "N");
  expect_header(h.records[0], ws, data);
  const charge c = charge_of(h.records[0]);
  EXPECT_EQ(0, std::memcmp(c.first, ws.ip, 4));
  EXPECT_EQ(0, std::memcmp(c.second, data.ip, 4));
  EXPECT_EQ(c.port, 20);
  EXPECT_EQ(c.application, application_id(20));
}

TEST(Engine, SegmentsWithoutPayloadDoNotOpenAConnection) {
  harness h;
  const endpoint ws = workstation(), srv = server(80);
  h.play(tcp_frame(ws, srv, 1, 1, TCP_ACK));
  h.play(tcp_frame(srv, ws, 1, 1, TCP_FIN | TCP_ACK));
  h.play(tcp_frame(ws, srv, 1, 1, TCP_RST));
  engine_flush(h.now_us);
  EXPECT_EQ(h.types(), "");
}

TEST(Engine, AdaptersOwnTrafficIsNotReportedAsAccesses) {
  harness h;
  const endpoint self = workstation(40000, 1), other = workstation(40001, 7), srv = server(80);
  engine_local_address(self.ip);
  conversation mine(h, self, srv), theirs(h, other, srv);
  mine.play_all({"GET /mine HTTP/1.1\r\n\r\n"});
  theirs.play_all({"GET /theirs HTTP/1.1\r\n\r\n"});
  ASSERT_EQ(h.types(), "NWN");
  EXPECT_EQ(0, std::memcmp(h.records[0].client_address, self.ip, 4));
  EXPECT_EQ(text_of(h.records[1]), "/theirs");

  // An unknown adapter address (0.0.0.0) hides nobody.
  const uint8_t unknown[4] = {0, 0, 0, 0};
  engine_local_address(unknown);
  conversation again(h, self, srv);
  again.client_seq = 99000;
  again.play_all({"GET /mine HTTP/1.1\r\n\r\n"});
  EXPECT_EQ(h.types(), "NWNWN");
}

// The fourteen counters of a 'U' record.
std::vector<uint32_t> counters_of(const device_event &ev) {
  std::vector<uint32_t> v;
  for (int i = 0; i < 14; ++i) {
    const uint8_t *p = ev.text + 4 * i;
    v.push_back(static_cast<uint32_t>(p[0] | p[1] << 8 | p[2] << 16 | p[3] << 24));
  }
  return v;
}

TEST(Engine, VolumeCountersCountEachClassInPacketsAndWireBytes) {
  harness h;
  const endpoint ws = workstation();
  std::vector<uint32_t> want(14, 0);
  auto count = [&](int cls, const bytes &f) {
    ++want[2 * cls];
    want[2 * cls + 1] += static_cast<uint32_t>(f.size());
  };
  auto play = [&](const bytes &f, std::initializer_list<int> classes) {
    count(0, f);
    for (int c : classes) count(c, f);
    h.play(f);
  };
  enum { ALL = 0, IP, WEB, FTP, GOPHER, TELNET };
  play(tcp_frame(ws, server(80), 1, 0, TCP_SYN), {IP, WEB});
  play(tcp_frame(server(443), ws, 1, 0, TCP_ACK, "xx"), {IP, WEB});
  play(tcp_frame(ws, server(3128), 1, 0, TCP_SYN), {IP, WEB});
  play(tcp_frame(ws, server(8080), 1, 0, TCP_SYN), {IP, WEB});
  play(tcp_frame(ws, server(21), 1, 0, TCP_SYN), {IP, FTP});
  play(tcp_frame(server(20), workstation(40001), 1, 0, TCP_ACK, "data"), {IP, FTP});
  play(tcp_frame(ws, server(70), 1, 0, TCP_SYN), {IP, GOPHER});
  play(tcp_frame(ws, server(23), 1, 0, TCP_SYN), {IP, TELNET});
  play(udp_frame(ws, server(53), bytes(30, 0)), {IP});
  play(ip_frame(ws, server(0), 1, bytes(8, 0)), {IP});  // ICMP
  // HTTP on a port of its own counts as web from the segment that showed it.
  const endpoint odd = server(8000);
  play(tcp_frame(ws, odd, 100, 0, TCP_SYN), {IP});
  play(tcp_frame(ws, odd, 101, 1, TCP_ACK | TCP_PSH, "GET / HTTP/1.1\r\n\r\n"), {IP, WEB});
  play(tcp_frame(odd, ws, 1, 119, TCP_ACK), {IP, WEB});
  bytes arp(60, 0);
  arp[12] = 0x08;
  arp[13] = 0x06;
  play(arp, {});
  bytes cut = tcp_frame(ws, server(80), 1, 0, TCP_SYN);
  cut.resize(ETH_LEN + 10);
  play(cut, {});

  engine_quarter();
  ASSERT_EQ(h.types().back(), 'U');
  EXPECT_EQ(counters_of(h.records.back()), want);
  EXPECT_EQ(h.stats().malformed, 1u);
  EXPECT_EQ(h.stats().frames, want[0]);
  EXPECT_EQ(h.stats().bytes, want[1]);

  // Running totals: never reset by sending them.
  play(tcp_frame(ws, server(70), 1, 0, TCP_SYN), {IP, GOPHER});
  engine_quarter();
  EXPECT_EQ(counters_of(h.records.back()), want);
}

TEST(Engine, SameFramesGiveTheSameRecords) {
  auto run = [] {
    harness h;
    for (uint16_t i = 0; i < 20; ++i) {
      conversation conv(h, workstation(static_cast<uint16_t>(41000 + i), static_cast<uint8_t>(7 + i % 3)),
                        server(i % 2 ? 80 : 21, static_cast<uint8_t>(5 + i % 4)));
      conv.handshake();
      conv.client_sends(i % 2 ? "GET /" + std::to_string(i) + " HTTP/1.1\r\n\r\n"
                              : "RETR f" + std::to_string(i) + "\r\n");
      if (i % 3 == 0) conv.close();
    }
    engine_flush(h.now_us);
    std::vector<std::vector<uint8_t>> out;
    for (size_t i = 0; i < h.records.size(); ++i) {
      uint8_t raw[DEVICE_EVENT_SIZE];
      encode_device_event(raw, &h.records[i]);
      out.emplace_back(raw, raw + h.lengths[i]);
    }
    return out;
  };
  const auto first = run();
  EXPECT_EQ(first.size(), 40u);
  EXPECT_EQ(first, run());
}

}  // namespace
