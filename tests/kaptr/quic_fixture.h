// QUIC packets for the tests: a ClientHello as QUIC carries it (the
// handshake message without its record), CRYPTO frames, and client
// Initials sealed with the keys of their connection id, padded as clients
// pad them.
#pragma once
#include <string>
#include <string_view>

#include "apps/quic.h"
#include "frames_fixture.h"

namespace quic_test {

using kaptr_test::bytes;

inline quic_cid cid(std::string_view s) {
  quic_cid c{};
  c.len = static_cast<uint8_t>(s.size());
  std::memcpy(c.bytes, s.data(), s.size());
  return c;
}

// The fixture's ClientHello record, less the record header.
inline bytes hello_message(std::string_view host) {
  const std::string record = kaptr_test::client_hello(host);
  return bytes(record.begin() + 5, record.end());
}

// A CRYPTO frame with len bytes of data at offset.
inline bytes crypto_frame(uint64_t offset, const uint8_t *data, size_t len) {
  bytes f = {0x06, static_cast<uint8_t>(0x80 | offset >> 24), static_cast<uint8_t>(offset >> 16),
             static_cast<uint8_t>(offset >> 8), static_cast<uint8_t>(offset),
             static_cast<uint8_t>(0x40 | len >> 8), static_cast<uint8_t>(len)};
  f.insert(f.end(), data, data + len);
  return f;
}

// A client's Initial of 1200 bytes (or more), sealed with the client keys
// of dcid.
inline bytes client_initial(uint32_t version, const quic_cid &dcid, const quic_cid &scid,
                            uint32_t pn, const bytes &frames) {
  quic_keys client;
  EXPECT_EQ(quic_initial_keys(version, dcid.bytes, dcid.len, &client, nullptr), 1);
  bytes out(frames.size() + 100 > 1200 ? frames.size() + 100 : 1200);
  const size_t n = quic_build_initial(out.data(), out.size(), version, &client, &dcid, &scid, pn,
                                      frames.data(), frames.size(), 1200);
  EXPECT_GT(n, 0u);
  out.resize(n);
  return out;
}

// The ClientHello naming host, cut at split into two Initials (the second
// part first when asked).
inline std::vector<bytes> split_hello(uint32_t version, const quic_cid &dcid, const quic_cid &scid,
                                      std::string_view host, size_t split) {
  const bytes m = hello_message(host);
  return {client_initial(version, dcid, scid, 0, crypto_frame(0, m.data(), split)),
          client_initial(version, dcid, scid, 1,
                         crypto_frame(split, m.data() + split, m.size() - split))};
}

}  // namespace quic_test
