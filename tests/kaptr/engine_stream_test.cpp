// The client's stream as the parsers see it: requests cut anywhere by the
// sender's segments, segments out of order, overlapping or sent twice, and
// the fixed limits: a full connection table, a full stream buffer, an
// empty buffer pool.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "frames_fixture.h"

using namespace kaptr_test;

namespace {

std::vector<std::string> texts_of(const harness &h, char type) {
  std::vector<std::string> out;
  for (const device_event &ev : h.of_type(type)) out.push_back(text_of(ev));
  return out;
}

// The stream cut at the given offsets into segments.
std::vector<std::string> cut(const std::string &stream, std::vector<size_t> at) {
  std::vector<std::string> out;
  size_t from = 0;
  at.push_back(stream.size());
  for (size_t to : at) {
    out.push_back(stream.substr(from, to - from));
    from = to;
  }
  return out;
}

const std::string REQ_A = "GET /first HTTP/1.1\r\nHost: www.example.com\r\n\r\n";
const std::string REQ_B = "GET /second HTTP/1.1\r\nHost: www.example.com\r\n\r\n";

struct split_case {
  const char *name;
  std::vector<std::string> segments;
};

class SplitRequests : public testing::TestWithParam<split_case> {};

TEST_P(SplitRequests, AreReportedOnceEachInOrder) {
  harness h;
  conversation conv(h, workstation(), server(80));
  conv.handshake();
  for (const std::string &s : GetParam().segments) conv.client_sends(s);
  EXPECT_EQ(texts_of(h, 'W'), (std::vector<std::string>{"/first", "/second"}));
  EXPECT_EQ(h.stats().out_of_order, 0u);
  EXPECT_EQ(h.stats().stream_dropped, 0u);
}

std::vector<std::string> bytewise(const std::string &s) {
  std::vector<std::string> out;
  for (char c : s) out.push_back(std::string(1, c));
  return out;
}

INSTANTIATE_TEST_SUITE_P(
    Engine, SplitRequests,
    testing::Values(split_case{"one_segment_each", {REQ_A, REQ_B}},
                    split_case{"both_in_one", {REQ_A + REQ_B}},
                    split_case{"in_the_request_line", cut(REQ_A + REQ_B, {6, 30})},
                    split_case{"inside_the_blank_line", cut(REQ_A + REQ_B, {REQ_A.size() - 2})},
                    split_case{"second_starts_with_the_first",
                               cut(REQ_A + REQ_B, {REQ_A.size() + 5})},
                    split_case{"byte_by_byte", bytewise(REQ_A + REQ_B)}),
    [](const testing::TestParamInfo<split_case> &info) { return std::string(info.param.name); });

TEST(EngineStream, RetransmittedBytesAreReadOnce) {
  harness h;
  conversation conv(h, workstation(), server(80));
  conv.handshake();
  const uint32_t start = conv.client_seq;
  conv.client_sends(REQ_A.substr(0, 10));
  conv.client_segment_at(start, REQ_A.substr(0, 10));  // the same segment again
  conv.client_sends(REQ_A.substr(10));
  conv.client_segment_at(start, REQ_A);  // everything again, at once
  conv.client_sends(REQ_B);
  EXPECT_EQ(texts_of(h, 'W'), (std::vector<std::string>{"/first", "/second"}));
  EXPECT_EQ(h.stats().out_of_order, 0u);
}

TEST(EngineStream, OverlappingSegmentGivesOnlyItsNewBytes) {
  harness h;
  conversation conv(h, workstation(), server(80));
  conv.handshake();
  const uint32_t start = conv.client_seq;
  conv.client_sends(REQ_A.substr(0, 20));
  // Bytes 12.. again, with the rest of the request and the next one.
  conv.client_segment_at(start + 12, (REQ_A + REQ_B).substr(12));
  EXPECT_EQ(texts_of(h, 'W'), (std::vector<std::string>{"/first", "/second"}));
  EXPECT_EQ(h.stats().out_of_order, 1u);
}

TEST(EngineStream, BodyBytesTheCaptureCutOffAreNotMissed) {
  harness h;
  const endpoint ws = workstation(), srv = server(80);
  conversation conv(h, ws, srv);
  conv.handshake();
  const std::string head = "POST /upload HTTP/1.1\r\nContent-Length: 3000\r\n\r\n";
  const std::string first = head + std::string(1400 - head.size(), 'x');
  // Only the head and the start of the body are captured of each segment.
  h.play_cut(tcp_frame(ws, srv, conv.client_seq, conv.server_seq, TCP_ACK, first),
             ETH_LEN + IP_LEN + TCP_LEN + head.size() + 10);
  conv.client_seq += 1400;
  h.play_cut(tcp_frame(ws, srv, conv.client_seq, conv.server_seq, TCP_ACK, std::string(1400, 'y')),
             ETH_LEN + IP_LEN + TCP_LEN + 100);
  conv.client_seq += 1400;
  const std::string rest = std::string(3000 - (1400 - head.size()) - 1400, 'z');
  conv.client_sends(rest + "GET /after HTTP/1.1\r\n\r\n");
  EXPECT_EQ(texts_of(h, 'W'), (std::vector<std::string>{"/upload", "/after"}));
}

TEST(EngineStream, HeadTheCaptureCutOffIsLostButNotWhatFollows) {
  harness h;
  const endpoint ws = workstation(), srv = server(80);
  conversation conv(h, ws, srv);
  conv.handshake();
  const std::string req = "GET /" + std::string(900, 'p') + " HTTP/1.1\r\n\r\n";
  h.play_cut(tcp_frame(ws, srv, conv.client_seq, conv.server_seq, TCP_ACK, req),
             ETH_LEN + IP_LEN + TCP_LEN + 200);
  conv.client_seq += static_cast<uint32_t>(req.size());
  conv.client_sends("GET /after HTTP/1.1\r\n\r\n");
  EXPECT_EQ(texts_of(h, 'W'), (std::vector<std::string>{"/after"}));
  EXPECT_EQ(h.stats().stream_dropped, 1u);
  EXPECT_EQ(h.stats().resyncs, 1u);
}

TEST(EngineStream, FullTableRefusesNewConnectionsUntilOneEnds) {
  engine_options o = harness::default_options();
  o.limits.connections = 2;
  harness h(o);
  conversation a(h, workstation(41000), server(80)), b(h, workstation(41001), server(80)),
      c(h, workstation(41002), server(80));
  a.handshake();
  b.handshake();
  c.handshake();
  c.client_sends(REQ_A);  // its data cannot open it either
  EXPECT_EQ(h.stats().connections_dropped, 2u);
  EXPECT_EQ(h.types(), "");

  a.client_sends(REQ_A);
  a.close();
  conversation d(h, workstation(41003), server(80));
  d.handshake();
  d.client_sends(REQ_B);
  b.client_sends(REQ_A);
  EXPECT_EQ(texts_of(h, 'W'), (std::vector<std::string>{"/first", "/second", "/first"}));
  EXPECT_EQ(h.stats().connections_dropped, 2u);
}

TEST(EngineStream, ItemLongerThanTheBufferGivesWhatFitsAndParsingGoesOn) {
  engine_options o = harness::default_options();
  o.limits.stream_buffer = 64;
  harness h(o);
  // Exactly the buffer's size still fits, in one segment or in two.
  const std::string fits = "GET /" + std::string(64 - 18, 'f') + " HTTP/1.1\r\n\r\n";
  ASSERT_EQ(fits.size(), 64u);
  // Its request line fits; its blank line does not.
  const std::string long_head = "GET /" + std::string(65 - 18, 'l') + " HTTP/1.1\r\n\r\n";
  // Not even its request line fits.
  const std::string long_line = "GET /" + std::string(80, 'x') + " HTTP/1.1\r\n\r\n";
  const std::string f_target = "/" + std::string(64 - 18, 'f');
  const std::string l_target = "/" + std::string(65 - 18, 'l');
  conversation conv(h, workstation(), server(80));
  conv.handshake();
  conv.client_sends(fits);
  conv.client_sends(fits.substr(0, 30));
  conv.client_sends(fits.substr(30));
  conv.client_sends(long_head.substr(0, 40));
  conv.client_sends(long_head.substr(40));
  conv.client_sends(fits);
  EXPECT_EQ(texts_of(h, 'W'), (std::vector<std::string>{f_target, f_target, l_target, f_target}));
  EXPECT_EQ(h.stats().stream_dropped, 0u);

  // A line longer than the buffer is dropped; the next request is read.
  conversation other(h, workstation(41001), server(80));
  other.handshake();
  other.client_sends(long_line + fits);
  EXPECT_EQ(h.of_type('W').size(), 5u);
  EXPECT_EQ(text_of(h.of_type('W').back()), f_target);
  EXPECT_EQ(h.stats().stream_dropped, 1u);
  EXPECT_EQ(h.stats().resyncs, 1u);
}

TEST(EngineStream, EmptyBufferPoolDropsTheItemThatNeededOne) {
  engine_options o = harness::default_options();
  o.limits.stream_buffer = 256;
  o.limits.stream_memory = 256;  // one buffer for all connections
  harness h(o);
  conversation a(h, workstation(41000), server(80)), b(h, workstation(41001), server(80));
  a.handshake();
  b.handshake();
  a.client_sends(REQ_A.substr(0, 15));  // holds the buffer
  b.client_sends(REQ_B.substr(0, 15));  // finds none
  EXPECT_EQ(h.stats().stream_dropped, 1u);
  a.client_sends(REQ_A.substr(15));
  b.client_sends(REQ_B.substr(15));
  EXPECT_EQ(texts_of(h, 'W'), (std::vector<std::string>{"/first"}));

  // Whole requests need no buffer, and the one buffer came back.
  conversation c(h, workstation(41002), server(80)), d(h, workstation(41003), server(80));
  c.handshake();
  d.handshake();
  c.client_sends(REQ_A);
  d.client_sends(REQ_B.substr(0, 15));
  d.client_sends(REQ_B.substr(15));
  EXPECT_EQ(texts_of(h, 'W'), (std::vector<std::string>{"/first", "/first", "/second"}));
  EXPECT_EQ(h.stats().stream_dropped, 1u);
}

TEST(EngineStream, IdleConnectionsEndAndFreeTheirEntries) {
  engine_options o = harness::default_options();
  o.limits.connections = 1;
  o.idle_timeout_s = 5;
  harness h(o);
  conversation a(h, workstation(41000), server(80)), b(h, workstation(41001), server(80));
  a.handshake();
  a.client_sends(REQ_A.substr(0, 10));
  h.wait_ms(6000);
  EXPECT_EQ(h.types(), "N");
  b.handshake();
  b.client_sends(REQ_B);
  EXPECT_EQ(h.types(), "NW");
  EXPECT_EQ(h.stats().connections_dropped, 0u);
}

}  // namespace
