// The packet protection of QUIC's Initial packets, over OpenSSL's
// libcrypto: the keys every observer can derive from the Destination
// Connection ID the client chose, the header protection mask and
// AES-128-GCM. The cipher contexts are made once and reused, since this
// runs for each Initial packet.
#pragma once
#include <cstddef>
#include <cstdint>

enum : uint32_t { QUIC_V1 = 0x00000001, QUIC_V2 = 0x6b3343cf };
constexpr size_t QUIC_CID_MAX = 20, QUIC_TAG = 16, QUIC_SAMPLE = 16;

struct quic_keys {
  uint8_t key[16];
  uint8_t iv[12];
  uint8_t hp[16];
};

// A version whose Initial packets kaptr reads.
bool quic_known_version(uint32_t version);

// The client's and the server's Initial keys for the connection whose
// client chose dcid (0 to 20 bytes). 1 derived; 0 an unknown version, a
// longer id, or a failure of the library.
int quic_initial_keys(uint32_t version, const uint8_t *dcid, size_t dcid_len, quic_keys *client,
                      quic_keys *server);

// The five bytes of header protection mask for a 16-byte sample of the
// protected payload. 1 done.
int quic_hp_mask(const quic_keys *keys, const uint8_t sample[QUIC_SAMPLE], uint8_t mask[5]);

// Opens len bytes of ciphertext at data, followed by its 16-byte tag, in
// place: 1 when the tag matched (data then holds len bytes of plaintext),
// 0 when not. aad is the packet's header with protection removed.
int quic_open(const quic_keys *keys, uint64_t packet_number, const uint8_t *aad, size_t aad_len,
              uint8_t *data, size_t len, const uint8_t tag[QUIC_TAG]);
// Seals len bytes of plaintext at data in place and writes the tag. 1 done.
int quic_seal(const quic_keys *keys, uint64_t packet_number, const uint8_t *aad, size_t aad_len,
              uint8_t *data, size_t len, uint8_t tag[QUIC_TAG]);
