// Initial secrets: HKDF-Extract of the client's Destination Connection ID
// with the version's salt, then HKDF-Expand-Label ("tls13 " + label, no
// context) to each side's secret and from it to the AEAD key, IV and header
// protection key; v2 changed the salt and the labels. The AEAD nonce is
// the IV with the packet number XORed into its last bytes.
//
// The library objects are fetched once; the contexts are kept and
// initialised again with each key, which costs a key schedule and no
// allocation.
#include "apps/quic_crypto.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <cstring>
#include <memory>
#include <string_view>

namespace {

constexpr size_t SECRET = 32, SALT = 20, LABEL_MAX = 64;

constexpr uint8_t SALT_V1[SALT] = {0x38, 0x76, 0x2c, 0xf7, 0xf5, 0x59, 0x34, 0xb3, 0x4d, 0x17,
                                   0x9a, 0xe6, 0xa4, 0xc8, 0x0c, 0xad, 0xcc, 0xbb, 0x7f, 0x0a};
constexpr uint8_t SALT_V2[SALT] = {0x0d, 0xed, 0xe3, 0xde, 0xf7, 0x00, 0xa6, 0xdb, 0x81, 0x93,
                                   0x81, 0xbe, 0x6e, 0x26, 0x9d, 0xcb, 0xf9, 0xbd, 0x2e, 0xd9};

struct free_kdf { void operator()(EVP_KDF *p) const { EVP_KDF_free(p); } };
struct free_kdf_ctx { void operator()(EVP_KDF_CTX *p) const { EVP_KDF_CTX_free(p); } };
struct free_cipher { void operator()(EVP_CIPHER *p) const { EVP_CIPHER_free(p); } };
struct free_cipher_ctx { void operator()(EVP_CIPHER_CTX *p) const { EVP_CIPHER_CTX_free(p); } };

struct library {
  std::unique_ptr<EVP_KDF, free_kdf> hkdf;
  std::unique_ptr<EVP_KDF_CTX, free_kdf_ctx> kdf;
  std::unique_ptr<EVP_CIPHER, free_cipher> gcm, ecb;
  std::unique_ptr<EVP_CIPHER_CTX, free_cipher_ctx> aead, block;
  bool ok = false;

  library()
      : hkdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr)),
        gcm(EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr)),
        ecb(EVP_CIPHER_fetch(nullptr, "AES-128-ECB", nullptr)),
        aead(EVP_CIPHER_CTX_new()),
        block(EVP_CIPHER_CTX_new()) {
    if (hkdf) kdf.reset(EVP_KDF_CTX_new(hkdf.get()));
    ok = kdf && gcm && ecb && aead && block;
  }
};

library &lib() {
  static library l;
  return l;
}

// One HKDF step: extract (salt and input keying material) or expand (a
// pseudorandom key and info) to out_len bytes.
bool hkdf(int mode, const uint8_t *key, size_t key_len, const uint8_t *salt_or_info,
          size_t extra_len, uint8_t *out, size_t out_len) {
  library &l = lib();
  if (!l.ok) return false;
  EVP_KDF_CTX_reset(l.kdf.get());
  char digest[] = "SHA256";
  OSSL_PARAM params[5];
  params[0] = OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode);
  params[1] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  params[2] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<uint8_t *>(key),
                                                key_len);
  params[3] = OSSL_PARAM_construct_octet_string(
      mode == EVP_KDF_HKDF_MODE_EXTRACT_ONLY ? OSSL_KDF_PARAM_SALT : OSSL_KDF_PARAM_INFO,
      const_cast<uint8_t *>(salt_or_info), extra_len);
  params[4] = OSSL_PARAM_construct_end();
  return EVP_KDF_derive(l.kdf.get(), out, out_len, params) == 1;
}

// HKDF-Expand-Label with an empty context.
bool expand_label(const uint8_t secret[SECRET], std::string_view label, uint8_t *out,
                  size_t out_len) {
  constexpr std::string_view PREFIX = "tls13 ";
  uint8_t info[4 + LABEL_MAX];
  const size_t full = PREFIX.size() + label.size();
  if (full > LABEL_MAX) return false;
  info[0] = static_cast<uint8_t>(out_len >> 8);
  info[1] = static_cast<uint8_t>(out_len);
  info[2] = static_cast<uint8_t>(full);
  std::memcpy(info + 3, PREFIX.data(), PREFIX.size());
  std::memcpy(info + 3 + PREFIX.size(), label.data(), label.size());
  info[3 + full] = 0;  // context length
  return hkdf(EVP_KDF_HKDF_MODE_EXPAND_ONLY, secret, SECRET, info, 4 + full, out, out_len);
}

bool side_keys(const uint8_t initial[SECRET], std::string_view side, bool v2, quic_keys *k) {
  uint8_t secret[SECRET];
  return expand_label(initial, side, secret, sizeof secret) &&
         expand_label(secret, v2 ? "quicv2 key" : "quic key", k->key, sizeof k->key) &&
         expand_label(secret, v2 ? "quicv2 iv" : "quic iv", k->iv, sizeof k->iv) &&
         expand_label(secret, v2 ? "quicv2 hp" : "quic hp", k->hp, sizeof k->hp);
}

void nonce_of(const quic_keys *k, uint64_t packet_number, uint8_t nonce[12]) {
  std::memcpy(nonce, k->iv, 12);
  for (int i = 0; i < 8; ++i) nonce[11 - i] ^= static_cast<uint8_t>(packet_number >> (8 * i));
}

// The AEAD context keyed for this packet, the additional data taken in.
EVP_CIPHER_CTX *aead_for(const quic_keys *k, uint64_t packet_number, const uint8_t *aad,
                         size_t aad_len, bool seal) {
  library &l = lib();
  if (!l.ok || aad_len > 0x7fffffff) return nullptr;
  uint8_t nonce[12];
  nonce_of(k, packet_number, nonce);
  EVP_CIPHER_CTX *c = l.aead.get();
  const int init = seal ? EVP_EncryptInit_ex2(c, l.gcm.get(), k->key, nonce, nullptr)
                        : EVP_DecryptInit_ex2(c, l.gcm.get(), k->key, nonce, nullptr);
  int n = 0;
  if (init != 1 || EVP_CipherUpdate(c, nullptr, &n, aad, static_cast<int>(aad_len)) != 1)
    return nullptr;
  return c;
}

}  // namespace

bool quic_known_version(uint32_t version) { return version == QUIC_V1 || version == QUIC_V2; }

int quic_initial_keys(uint32_t version, const uint8_t *dcid, size_t dcid_len, quic_keys *client,
                      quic_keys *server) {
  if (!quic_known_version(version) || dcid_len > QUIC_CID_MAX) return 0;
  const bool v2 = version == QUIC_V2;
  uint8_t initial[SECRET];
  static const uint8_t none = 0;
  if (!hkdf(EVP_KDF_HKDF_MODE_EXTRACT_ONLY, dcid_len ? dcid : &none, dcid_len,
            v2 ? SALT_V2 : SALT_V1, SALT, initial, sizeof initial))
    return 0;
  if (client && !side_keys(initial, "client in", v2, client)) return 0;
  if (server && !side_keys(initial, "server in", v2, server)) return 0;
  return 1;
}

int quic_hp_mask(const quic_keys *keys, const uint8_t sample[QUIC_SAMPLE], uint8_t mask[5]) {
  library &l = lib();
  if (!l.ok) return 0;
  EVP_CIPHER_CTX *c = l.block.get();
  uint8_t out[2 * QUIC_SAMPLE];
  int n = 0;
  if (EVP_EncryptInit_ex2(c, l.ecb.get(), keys->hp, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(c, 0) != 1 ||
      EVP_EncryptUpdate(c, out, &n, sample, QUIC_SAMPLE) != 1 || n != QUIC_SAMPLE)
    return 0;
  std::memcpy(mask, out, 5);
  return 1;
}

int quic_open(const quic_keys *keys, uint64_t packet_number, const uint8_t *aad, size_t aad_len,
              uint8_t *data, size_t len, const uint8_t tag[QUIC_TAG]) {
  if (len > 0x7fffffff) return 0;
  EVP_CIPHER_CTX *c = aead_for(keys, packet_number, aad, aad_len, false);
  int n = 0, last = 0;
  uint8_t tag_copy[QUIC_TAG];
  std::memcpy(tag_copy, tag, QUIC_TAG);
  return c && EVP_DecryptUpdate(c, data, &n, data, static_cast<int>(len)) == 1 &&
         EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, QUIC_TAG, tag_copy) == 1 &&
         EVP_DecryptFinal_ex(c, data + n, &last) == 1;
}

int quic_seal(const quic_keys *keys, uint64_t packet_number, const uint8_t *aad, size_t aad_len,
              uint8_t *data, size_t len, uint8_t tag[QUIC_TAG]) {
  if (len > 0x7fffffff) return 0;
  EVP_CIPHER_CTX *c = aead_for(keys, packet_number, aad, aad_len, true);
  int n = 0, last = 0;
  return c && EVP_EncryptUpdate(c, data, &n, data, static_cast<int>(len)) == 1 &&
         EVP_EncryptFinal_ex(c, data + n, &last) == 1 &&
         EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, QUIC_TAG, tag) == 1;
}
