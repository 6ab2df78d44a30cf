// QUIC's Initial packets: the keys, header protection and sealing against
// the published sample packets of both versions, the packet walk of a
// datagram, the CRYPTO assembly and the ClientHello read from it, and what
// damaged or cut packets give (nothing, safely).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "apps/quic.h"
#include "frames_fixture.h"
#include "quic_fixture.h"
#include "quic_vectors.h"

namespace {

using kaptr_test::bytes;

bytes unhex(std::string_view h) {
  bytes out;
  auto nibble = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(static_cast<uint8_t>(nibble(h[i]) << 4 | nibble(h[i + 1])));
  return out;
}
std::string hex(const uint8_t *p, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}
template <size_t N>
std::string hex(const uint8_t (&a)[N]) { return hex(a, N); }

quic_cid cid_of(const bytes &b) {
  quic_cid c{};
  c.len = static_cast<uint8_t>(b.size());
  std::memcpy(c.bytes, b.data(), b.size());
  return c;
}
const quic_cid SAMPLE_DCID = cid_of(unhex(quic_vectors::DCID));

struct version_vectors {
  const char *name;
  uint32_t version;
  const char *client_key, *client_iv, *client_hp;
  const char *server_key, *server_iv, *server_hp;
  const char *client_initial, *server_initial;
  const char *client_mask;  // the mask of the client packet's sample
};

const version_vectors VERSIONS[] = {
    {"v1", QUIC_V1, "1f369613dd76d5467730efcbe3b1a22d", "fa044b2f42a3fd3b46fb255c",
     "9f50449e04a0e810283a1e9933adedd2", "cf3a5331653c364c88f0f379b6067e37",
     "0ac1493ca1905853b0bba03e", "c206b8d9b9f0f37644430b490eeaa314",
     quic_vectors::V1_CLIENT_INITIAL, quic_vectors::V1_SERVER_INITIAL, "437b9aec36"},
    {"v2", QUIC_V2, "8b1a0bc121284290a29e0971b5cd045d", "91f73e2351d8fa91660e909f",
     "45b95e15235d6f45a6b19cbcb0294ba9", "82db637861d55e1d011f19ea71d5d2a7",
     "dd13c276499c0249d3310652", "edf6d05c83121201b436e16877593c3a",
     quic_vectors::V2_CLIENT_INITIAL, quic_vectors::V2_SERVER_INITIAL, "94a0c95e80"},
};

class QuicVectors : public testing::TestWithParam<version_vectors> {};

TEST_P(QuicVectors, InitialKeysOfBothSides) {
  const version_vectors &v = GetParam();
  quic_keys client, server;
  ASSERT_EQ(quic_initial_keys(v.version, SAMPLE_DCID.bytes, SAMPLE_DCID.len, &client, &server), 1);
  EXPECT_EQ(hex(client.key), v.client_key);
  EXPECT_EQ(hex(client.iv), v.client_iv);
  EXPECT_EQ(hex(client.hp), v.client_hp);
  EXPECT_EQ(hex(server.key), v.server_key);
  EXPECT_EQ(hex(server.iv), v.server_iv);
  EXPECT_EQ(hex(server.hp), v.server_hp);
}

TEST_P(QuicVectors, ClientInitialOpensToItsClientHello) {
  const version_vectors &v = GetParam();
  const bytes d = unhex(v.client_initial);
  ASSERT_EQ(d.size(), 1200u);
  size_t at = 0;
  quic_packet p;
  ASSERT_EQ(quic_next_packet(d.data(), d.size(), &at, &p), 1);
  EXPECT_EQ(p.version, v.version);
  EXPECT_EQ(p.type, QUIC_INITIAL);
  EXPECT_TRUE(quic_cid_equal(&p.dcid, &SAMPLE_DCID));
  EXPECT_EQ(p.scid.len, 0);
  EXPECT_EQ(p.pn_offset, 18u);
  EXPECT_EQ(p.end, 1200u);
  EXPECT_EQ(quic_next_packet(d.data(), d.size(), &at, &p), 0);

  quic_keys client;
  ASSERT_EQ(quic_initial_keys(v.version, p.dcid.bytes, p.dcid.len, &client, nullptr), 1);
  uint8_t mask[5];
  ASSERT_EQ(quic_hp_mask(&client, d.data() + p.pn_offset + 4, mask), 1);
  EXPECT_EQ(hex(mask), v.client_mask);

  uint8_t scratch[2048];
  const uint8_t *frames = nullptr;
  size_t frames_len = 0;
  uint64_t pn = 0;
  ASSERT_EQ(quic_open_initial(&client, d.data(), &p, -1, scratch, sizeof scratch, &frames,
                              &frames_len, &pn), 1);
  EXPECT_EQ(pn, 2u);
  ASSERT_EQ(frames_len, 1162u);
  const bytes crypto = unhex(quic_vectors::CLIENT_CRYPTO_FRAME);
  EXPECT_EQ(bytes(frames, frames + crypto.size()), crypto);
  EXPECT_EQ(bytes(frames + crypto.size(), frames + frames_len),
            bytes(frames_len - crypto.size(), 0));

  quic_assembly a;
  quic_assembly_clear(&a);
  EXPECT_EQ(quic_read_frames(frames, frames_len, &a), 1);
  std::string_view name;
  EXPECT_EQ(quic_hello_name(&a, &name), PARSE_FOUND);
  EXPECT_EQ(name, "example.com");
}

// Sealing the sample's frames with its header gives the sample's bytes:
// payload protection and header protection both as the peers do them.
TEST_P(QuicVectors, BuildingTheClientInitialGivesTheSamePacket) {
  const version_vectors &v = GetParam();
  quic_keys client;
  ASSERT_EQ(quic_initial_keys(v.version, SAMPLE_DCID.bytes, SAMPLE_DCID.len, &client, nullptr), 1);
  const bytes crypto = unhex(quic_vectors::CLIENT_CRYPTO_FRAME);
  const quic_cid none{};
  uint8_t out[1500];
  const size_t n = quic_build_initial(out, sizeof out, v.version, &client, &SAMPLE_DCID, &none, 2,
                                      crypto.data(), crypto.size(), 1200);
  ASSERT_EQ(n, 1200u);
  EXPECT_EQ(hex(out, n), v.client_initial);
  EXPECT_EQ(quic_build_initial(out, 1199, v.version, &client, &SAMPLE_DCID, &none, 2,
                               crypto.data(), crypto.size(), 1200), 0u);
}

// The server's packet: a two-byte packet number, opened with the server
// keys of the client's id (its own header carries other ids).
TEST_P(QuicVectors, ServerInitialOpensWithTheServerKeys) {
  const version_vectors &v = GetParam();
  const bytes d = unhex(v.server_initial);
  size_t at = 0;
  quic_packet p;
  ASSERT_EQ(quic_next_packet(d.data(), d.size(), &at, &p), 1);
  EXPECT_EQ(p.type, QUIC_INITIAL);
  EXPECT_EQ(p.dcid.len, 0);
  EXPECT_EQ(hex(p.scid.bytes, p.scid.len), "f067a5502a4262b5");
  quic_keys client, server;
  ASSERT_EQ(quic_initial_keys(v.version, SAMPLE_DCID.bytes, SAMPLE_DCID.len, &client, &server), 1);
  uint8_t scratch[2048];
  const uint8_t *frames = nullptr;
  size_t frames_len = 0;
  uint64_t pn = 0;
  EXPECT_EQ(quic_open_initial(&client, d.data(), &p, -1, scratch, sizeof scratch, &frames,
                              &frames_len, &pn), 0);
  ASSERT_EQ(quic_open_initial(&server, d.data(), &p, -1, scratch, sizeof scratch, &frames,
                              &frames_len, &pn), 1);
  EXPECT_EQ(pn, 1u);
  EXPECT_EQ(hex(frames, frames_len), quic_vectors::SERVER_FRAMES);
  // An ACK then a CRYPTO frame at offset 0: a ServerHello, no ClientHello.
  quic_assembly a;
  quic_assembly_clear(&a);
  EXPECT_EQ(quic_read_frames(frames, frames_len, &a), 1);
  std::string_view name;
  EXPECT_EQ(quic_hello_name(&a, &name), PARSE_INVALID);
}

// One byte changed anywhere that the tag covers, the header included, and
// the packet does not open; a cut packet is not read at all.
TEST_P(QuicVectors, DamagedOrCutPacketsGiveNothing) {
  const version_vectors &v = GetParam();
  const bytes good = unhex(v.client_initial);
  quic_keys client;
  ASSERT_EQ(quic_initial_keys(v.version, SAMPLE_DCID.bytes, SAMPLE_DCID.len, &client, nullptr), 1);
  uint8_t scratch[2048];
  const uint8_t *frames = nullptr;
  size_t frames_len = 0;
  uint64_t pn = 0;
  for (size_t at : {size_t{0}, size_t{5}, size_t{16}, size_t{20}, size_t{100}, size_t{1199}}) {
    bytes d = good;
    d[at] ^= 0x04;
    size_t walk = 0;
    quic_packet p;
    if (quic_next_packet(d.data(), d.size(), &walk, &p) != 1) continue;
    EXPECT_EQ(quic_open_initial(&client, d.data(), &p, -1, scratch, sizeof scratch, &frames,
                                &frames_len, &pn), 0) << "byte " << at;
  }
  for (size_t len = 0; len < good.size(); ++len) {
    const bytes cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(len));
    size_t walk = 0;
    quic_packet p;
    EXPECT_EQ(quic_next_packet(cut.data(), cut.size(), &walk, &p), 0) << len;
  }
  // Too big for the scratch room: refused, not copied.
  size_t walk = 0;
  quic_packet p;
  ASSERT_EQ(quic_next_packet(good.data(), good.size(), &walk, &p), 1);
  EXPECT_EQ(quic_open_initial(&client, good.data(), &p, -1, scratch, 1199, &frames, &frames_len,
                              &pn), 0);
}

INSTANTIATE_TEST_SUITE_P(Versions, QuicVectors, testing::ValuesIn(VERSIONS),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace

namespace {

using namespace quic_test;

// The frames of every Initial in a datagram, gathered into a.
int read_datagram(const bytes &d, const quic_cid &dcid, quic_assembly *a) {
  quic_keys client;
  quic_initial_keys(QUIC_V1, dcid.bytes, dcid.len, &client, nullptr);
  size_t at = 0;
  quic_packet p;
  int opened = 0;
  uint8_t scratch[4096];
  while (quic_next_packet(d.data(), d.size(), &at, &p) == 1) {
    const uint8_t *frames = nullptr;
    size_t len = 0;
    uint64_t pn = 0;
    if (p.type != QUIC_INITIAL ||
        !quic_open_initial(&client, d.data(), &p, -1, scratch, sizeof scratch, &frames, &len, &pn))
      continue;
    ++opened;
    quic_read_frames(frames, len, a);
  }
  return opened;
}

// CRYPTO pieces in the order they arrive (offset, length into the
// message; a flip changes the piece's copy of the bytes).
struct piece {
  size_t offset, len;
  bool altered;
};
struct assembly_case {
  const char *name;
  std::vector<piece> pieces;
  int result_before_last;
  std::string name_read;
};

class QuicAssembly : public testing::TestWithParam<assembly_case> {};

TEST_P(QuicAssembly, GathersPiecesInAnyOrderFirstCopyWinning) {
  const bytes m = hello_message("split.example.org");
  quic_assembly a;
  quic_assembly_clear(&a);
  std::string_view name;
  const auto &pieces = GetParam().pieces;
  for (size_t i = 0; i < pieces.size(); ++i) {
    const piece &p = pieces[i];
    const size_t len = p.len ? p.len : m.size() - p.offset;
    bytes copy(m.begin() + static_cast<std::ptrdiff_t>(p.offset),
               m.begin() + static_cast<std::ptrdiff_t>(p.offset + len));
    if (p.altered) {
      for (uint8_t &b : copy) b ^= 0x5a;
    }
    quic_assembly_add(&a, p.offset, copy.data(), copy.size());
    if (i + 2 == pieces.size()) {
      EXPECT_EQ(quic_hello_name(&a, &name), GetParam().result_before_last);
    }
  }
  ASSERT_EQ(quic_hello_name(&a, &name), PARSE_FOUND);
  EXPECT_EQ(name, GetParam().name_read);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, QuicAssembly,
    testing::Values(
        assembly_case{"reversed", {{40, 0, false}, {0, 40, false}}, PARSE_MORE,
                      "split.example.org"},
        assembly_case{"three_shuffled", {{20, 30, false}, {50, 0, false}, {0, 20, false}},
                      PARSE_MORE, "split.example.org"},
        // The same bytes again, altered: the first copy stays.
        assembly_case{"overlap_altered_later",
                      {{0, 60, false}, {30, 30, true}, {60, 0, false}},
                      PARSE_MORE, "split.example.org"},
        assembly_case{"repeated", {{0, 0, false}, {0, 0, false}}, PARSE_FOUND,
                      "split.example.org"}),
    [](const auto &info) { return std::string(info.param.name); });

// A ClientHello longer than the room: read as far as the room goes, which
// is enough when the name comes early. Bytes past the room are dropped.
TEST(QuicAssembly, HelloLongerThanTheRoomIsReadFromWhatFits) {
  bytes m = hello_message("long.example.org");
  const size_t extra = QUIC_HELLO_ROOM;  // a padding extension after server_name
  const size_t body = m.size() - 4 + 4 + extra, exts = (size_t{m[45]} << 8 | m[46]) + 4 + extra;
  m[1] = static_cast<uint8_t>(body >> 16);
  m[2] = static_cast<uint8_t>(body >> 8);
  m[3] = static_cast<uint8_t>(body);
  m[45] = static_cast<uint8_t>(exts >> 8);
  m[46] = static_cast<uint8_t>(exts);
  m.insert(m.end(), {0x00, 0x15, static_cast<uint8_t>(extra >> 8), static_cast<uint8_t>(extra)});
  m.insert(m.end(), extra, 0);
  quic_assembly a;
  quic_assembly_clear(&a);
  std::string_view name;
  quic_assembly_add(&a, 0, m.data(), QUIC_HELLO_ROOM / 2);
  EXPECT_EQ(quic_hello_name(&a, &name), PARSE_MORE);
  quic_assembly_add(&a, QUIC_HELLO_ROOM / 2, m.data() + QUIC_HELLO_ROOM / 2,
                    m.size() - QUIC_HELLO_ROOM / 2);
  quic_assembly_add(&a, uint64_t{1} << 40, m.data(), 10);
  EXPECT_EQ(a.prefix, QUIC_HELLO_ROOM);
  ASSERT_EQ(quic_hello_name(&a, &name), PARSE_FOUND);
  EXPECT_EQ(name, "long.example.org");
}

// Packets of other types in the same datagram are passed over by their
// Length; a frame the walk does not read ends that packet's walk only.
TEST(QuicDatagram, CoalescedPacketsArePassedOverByTheirLength) {
  const quic_cid dcid = cid("\x11\x22\x33\x44\x55\x66\x77\x88");
  const bytes m = hello_message("coalesced.example.org");
  bytes handshake = {0xe0, 0x00, 0x00, 0x00, 0x01, 8};  // v1 Handshake, then ids
  handshake.insert(handshake.end(), dcid.bytes, dcid.bytes + 8);
  handshake.insert(handshake.end(), {0x00, 0x40, 30});
  handshake.insert(handshake.end(), 30, 0xab);
  bytes frames = crypto_frame(0, m.data(), 30);
  frames.push_back(0x08);  // a STREAM frame: not in an Initial, the walk stops
  frames.insert(frames.end(), 50, 0xcd);
  const bytes second =
      client_initial(QUIC_V1, dcid, cid(""), 1, crypto_frame(30, m.data() + 30, m.size() - 30));
  // The first Initial unpadded: the second follows where its Length ends.
  bytes d = handshake;
  quic_keys client;
  quic_initial_keys(QUIC_V1, dcid.bytes, dcid.len, &client, nullptr);
  uint8_t one[512];
  const quic_cid none = cid("");
  const size_t n = quic_build_initial(one, sizeof one, QUIC_V1, &client, &dcid, &none, 0,
                                      frames.data(), frames.size(), 0);
  ASSERT_GT(n, 0u);
  d.insert(d.end(), one, one + n);
  d.insert(d.end(), second.begin(), second.end());

  quic_assembly a;
  quic_assembly_clear(&a);
  EXPECT_EQ(read_datagram(d, dcid, &a), 2);
  std::string_view name;
  ASSERT_EQ(quic_hello_name(&a, &name), PARSE_FOUND);
  EXPECT_EQ(name, "coalesced.example.org");
}

}  // namespace
