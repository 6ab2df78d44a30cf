// The client's stream put back in order: segments that come in any order,
// twice, overlapping with other bytes, or never; holes filled, given up
// and resynchronised after; the holding area's limits.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "frames_fixture.h"

using namespace kaptr_test;

namespace {

std::vector<std::string> w_texts(const harness &h) {
  std::vector<std::string> out;
  for (const device_event &ev : h.of_type('W')) out.push_back(text_of(ev));
  return out;
}

const std::string REQ_A =
    "GET /first HTTP/1.1\r\nHost: www.example.com\r\nCookie: " + std::string(300, 'c') + "\r\n\r\n";
const std::string REQ_B = "GET /second HTTP/1.1\r\nHost: www.example.com\r\n\r\n";
const std::string REQ_C = "GET /third HTTP/1.1\r\nHost: www.example.com\r\n\r\n";

struct piece {
  size_t from, to;  // offsets into the stream
};

// The stream cut into n pieces of about the same size.
std::vector<piece> pieces(size_t size, size_t n) {
  std::vector<piece> out;
  for (size_t i = 0; i < n; ++i) out.push_back({size * i / n, size * (i + 1) / n});
  return out;
}

struct order_case {
  const char *name;
  std::vector<size_t> order;  // indices of the pieces, as they arrive (repeats: retransmissions)
};

class Reordered : public testing::TestWithParam<order_case> {};

TEST_P(Reordered, RequestsComeOutWholeAndInOrder) {
  harness h;
  conversation conv(h, workstation(), server(80));
  conv.handshake();
  const std::string stream = REQ_A + REQ_B + REQ_C;
  const std::vector<piece> cut = pieces(stream.size(), 5);
  const uint32_t start = conv.client_seq;
  for (size_t i : GetParam().order)
    conv.client_segment_at(start + static_cast<uint32_t>(cut[i].from),
                           stream.substr(cut[i].from, cut[i].to - cut[i].from));
  EXPECT_EQ(w_texts(h), (std::vector<std::string>{"/first", "/second", "/third"}));
  EXPECT_EQ(h.stats().holes_given_up, 0u);
  EXPECT_EQ(h.stats().resyncs, 0u);
  EXPECT_GT(h.stats().hold_peak, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Engine, Reordered,
    testing::Values(order_case{"swapped_pairs", {1, 0, 3, 2, 4}},
                    order_case{"reversed", {4, 3, 2, 1, 0}},
                    order_case{"first_late", {1, 2, 3, 4, 0}},
                    order_case{"retransmitted_while_held", {0, 2, 2, 3, 1, 4, 3}},
                    order_case{"everything_twice_backwards", {4, 3, 2, 1, 0, 4, 3, 2, 1, 0}}),
    [](const testing::TestParamInfo<order_case> &info) { return std::string(info.param.name); });

TEST(EngineReassembly, EachHoleFilledIsCounted) {
  harness h;
  conversation conv(h, workstation(), server(80));
  conv.handshake();
  const uint32_t start = conv.client_seq;
  conv.client_segment_at(start + 20, REQ_A.substr(20));
  conv.client_segment_at(start + 10, REQ_A.substr(10, 5));  // part of the hole only
  EXPECT_EQ(h.stats().holes_filled, 0u);
  conv.client_segment_at(start, REQ_A.substr(0, 10));
  EXPECT_EQ(h.stats().holes_filled, 1u);  // 15..19 still missing
  EXPECT_EQ(h.types(), "");
  conv.client_segment_at(start + 15, REQ_A.substr(15, 5));
  EXPECT_EQ(h.stats().holes_filled, 2u);
  EXPECT_EQ(w_texts(h), (std::vector<std::string>{"/first"}));
}

TEST(EngineReassembly, TheFirstCopyOfABytePrevails) {
  harness h;
  conversation conv(h, workstation(), server(80));
  conv.handshake();
  const uint32_t start = conv.client_seq;
  // Bytes 5.. held first; a later copy of the whole request says other
  // things about them and only its first five bytes are taken.
  conv.client_segment_at(start + 5, "held HTTP/1.1\r\n\r\n");
  conv.client_segment_at(start, "GET /late HTTP/1.1\r\n\r\n");
  EXPECT_EQ(w_texts(h), (std::vector<std::string>{"/held"}));
}

// A segment the capture never saw while the server got it: its ACK goes
// past the hole, so nothing will fill it.
TEST(EngineReassembly, AHoleTheServerAcknowledgedIsGivenUpAtOnce) {
  harness h;
  conversation conv(h, workstation(), server(80));
  conv.handshake();
  const uint32_t start = conv.client_seq;
  const std::string stream = REQ_A + REQ_B + REQ_C;
  const size_t b = REQ_A.size(), c = b + REQ_B.size();
  conv.client_segment_at(start, stream.substr(0, 100));
  // 100..b missed by the capture; REQ_B and REQ_C seen.
  conv.client_segment_at(start + static_cast<uint32_t>(b), stream.substr(b, c - b));
  conv.client_segment_at(start + static_cast<uint32_t>(c), stream.substr(c));
  EXPECT_EQ(h.types(), "");
  h.play(tcp_frame(conv.server, conv.client, conv.server_seq,
                   start + static_cast<uint32_t>(stream.size()), TCP_ACK, {}));
  // The first request's line was there before the gap.
  EXPECT_EQ(w_texts(h), (std::vector<std::string>{"/first", "/second", "/third"}));
  EXPECT_EQ(h.stats().holes_given_up, 1u);
  EXPECT_EQ(h.stats().resyncs, 1u);
}

TEST(EngineReassembly, OnlyWhatTheServerAcknowledgedIsGivenUp) {
  harness h;
  conversation conv(h, workstation(), server(80));
  conv.handshake();
  const uint32_t start = conv.client_seq;
  const std::string stream = REQ_B + REQ_C;
  // Bytes 0..19 missed by the capture; 20..29 still on their way.
  conv.client_segment_at(start + 30, stream.substr(30));
  h.play(tcp_frame(conv.server, conv.client, conv.server_seq, start + 20, TCP_ACK, {}));
  EXPECT_EQ(h.stats().holes_given_up, 1u);
  conv.client_segment_at(start + 20, stream.substr(20, 10));
  EXPECT_EQ(h.stats().holes_filled, 1u);
  EXPECT_EQ(w_texts(h), (std::vector<std::string>{"/third"}));
}

TEST(EngineReassembly, AHoleOpenTooLongIsGivenUpAtTheTick) {
  engine_options o = harness::default_options();
  o.limits.hold_ms = 500;
  harness h(o);
  conversation conv(h, workstation(), server(80));
  conv.handshake();
  const uint32_t start = conv.client_seq;
  conv.client_segment_at(start + static_cast<uint32_t>(REQ_A.size()), REQ_B);
  h.wait_ms(200);
  EXPECT_EQ(h.types(), "");
  h.wait_ms(400);
  EXPECT_EQ(w_texts(h), (std::vector<std::string>{"/second"}));
  EXPECT_EQ(h.stats().holes_given_up, 1u);
  // The hole's bytes, retransmitted too late, are not read again.
  conv.client_segment_at(start, REQ_A);
  EXPECT_EQ(w_texts(h), (std::vector<std::string>{"/second"}));
}

TEST(EngineReassembly, AFullShareGivesTheHoleUpAndKeepsReading) {
  engine_options o = harness::default_options();
  o.limits.hold_bytes = 256;
  harness h(o);
  conversation conv(h, workstation(), server(80));
  conv.handshake();
  const uint32_t start = conv.client_seq;
  std::string later;
  for (int i = 0; i < 8; ++i)
    later += "GET /n" + std::to_string(i) + " HTTP/1.1\r\nHost: www.example.com\r\n\r\n";
  // REQ_B's bytes never come; 8 requests after it overflow the share.
  uint32_t at = start + static_cast<uint32_t>(REQ_B.size());
  for (size_t i = 0; i < later.size(); i += 60) {
    conv.client_segment_at(at, later.substr(i, 60));
    at += static_cast<uint32_t>(later.substr(i, 60).size());
  }
  EXPECT_GE(h.stats().hold_full, 1u);
  EXPECT_EQ(h.stats().holes_given_up, 1u);
  std::vector<std::string> expected;
  for (int i = 0; i < 8; ++i) expected.push_back("/n" + std::to_string(i));
  EXPECT_EQ(w_texts(h), expected);
}

TEST(EngineReassembly, AGapInsideABodyCostsNoResync) {
  harness h;
  conversation conv(h, workstation(), server(80));
  conv.handshake();
  const uint32_t start = conv.client_seq;
  const std::string head = "POST /upload HTTP/1.1\r\nContent-Length: 3000\r\n\r\n";
  const std::string body(3000, 'x');
  const std::string stream = head + body + REQ_B;
  conv.client_segment_at(start, stream.substr(0, 1000));
  // 1000..1999 lost for good, inside the body.
  conv.client_segment_at(start + 2000, stream.substr(2000));
  h.play(tcp_frame(conv.server, conv.client, conv.server_seq,
                   start + static_cast<uint32_t>(stream.size()), TCP_ACK, {}));
  EXPECT_EQ(w_texts(h), (std::vector<std::string>{"/upload", "/second"}));
  EXPECT_EQ(h.stats().holes_given_up, 1u);
  EXPECT_EQ(h.stats().resyncs, 0u);
}

// A head longer than the buffer is read on after its record; a gap in
// that rest is a lost head, not body bytes to pass over, though its
// Content-Length was read already.
TEST(EngineReassembly, AGapInTheRestOfALongHeadResynchronises) {
  harness h;  // 1 KB buffers
  conversation conv(h, workstation(), server(80));
  conv.handshake();
  const uint32_t start = conv.client_seq;
  const std::string head =
      "POST /big HTTP/1.1\r\nContent-Length: 3000\r\nX-Pad: " + std::string(1500, 'a') + "\r\n\r\n";
  const std::string stream = head + std::string(2998, 'b') + "\r\nGET /next HTTP/1.1\r\n\r\n";
  conv.client_segment_at(start, stream.substr(0, 1100));
  // 1100..1199 lost for good, inside the long header line.
  conv.client_segment_at(start + 1200, stream.substr(1200));
  h.play(tcp_frame(conv.server, conv.client, conv.server_seq,
                   start + static_cast<uint32_t>(stream.size()), TCP_ACK, {}));
  EXPECT_EQ(w_texts(h), (std::vector<std::string>{"/big", "/next"}));
  EXPECT_EQ(h.stats().resyncs, 1u);
}

TEST(EngineReassembly, ResyncWaitsForARequestLineAtALineStart) {
  harness h;
  conversation conv(h, workstation(), server(80));
  conv.handshake();
  const uint32_t start = conv.client_seq;
  // After the gap: the end of a header line that itself reads like a
  // request line, then a real request cut in the middle of its line.
  const std::string after = "x GET /fake HTTP/1.1\r\nGET /re";
  conv.client_segment_at(start, "GET /cut HTTP/1.1\r\nHost: a");
  conv.client_segment_at(start + 100, after);
  conv.client_segment_at(start + 100 + static_cast<uint32_t>(after.size()),
                         "al HTTP/1.1\r\n\r\n");
  h.play(tcp_frame(conv.server, conv.client, conv.server_seq, start + 200, TCP_ACK, {}));
  EXPECT_EQ(w_texts(h), (std::vector<std::string>{"/cut", "/real"}));
}

TEST(EngineReassembly, WhatIsHeldIsReadWhenTheConnectionEnds) {
  harness h;
  conversation conv(h, workstation(), server(80));
  conv.handshake();
  const uint32_t start = conv.client_seq;
  conv.client_segment_at(start + static_cast<uint32_t>(REQ_A.size()), REQ_B);
  conv.client_seq = start + static_cast<uint32_t>(REQ_A.size() + REQ_B.size());
  conv.close();
  EXPECT_EQ(h.types(), "WN");
  EXPECT_EQ(w_texts(h), (std::vector<std::string>{"/second"}));
}

TEST(EngineReassembly, TheHoldingAreaIsSharedAndComesBack) {
  engine_options o = harness::default_options();
  o.limits.hold_memory = 2048;  // two blocks for every connection
  harness h(o);
  conversation a(h, workstation(41000), server(80)), b(h, workstation(41001), server(80));
  a.handshake();
  b.handshake();
  const uint32_t sa = a.client_seq, sb = b.client_seq;
  a.client_segment_at(sa + 10, std::string(1500, 'h'));  // takes both blocks
  b.client_segment_at(sb + 10, REQ_B.substr(10));        // finds none
  EXPECT_EQ(h.stats().hold_full, 1u);
  a.close();
  // a's blocks are free again: a new connection holds and fills its hole.
  conversation c(h, workstation(41002), server(80));
  c.handshake();
  const uint32_t sc = c.client_seq;
  c.client_segment_at(sc + 10, REQ_C.substr(10));
  c.client_segment_at(sc, REQ_C.substr(0, 10));
  EXPECT_EQ(w_texts(h), (std::vector<std::string>{"/third"}));
  EXPECT_EQ(h.stats().hold_full, 1u);
  EXPECT_EQ(h.stats().holes_filled, 1u);
}

}  // namespace
