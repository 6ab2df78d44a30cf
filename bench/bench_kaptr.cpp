// The driver against tcpdump on two large capture files: packets a second
// of `kaptr --read FILE --print` and of `tcpdump -nn -r FILE`, both writing
// to /dev/null, three runs each taken in turn, and the driver's peak memory.
// Goals: the driver at least five times as fast as tcpdump, under 128 MB,
// on each file. It also prints the most bytes the driver's reassembly held
// at once, from the counts it logs at exit. The first file is IPv4 only;
// the second (the IPv6 mix) the same kind of traffic with half of its
// conversations between the hosts' IPv6 addresses instead; the figures of
// both are printed last side by side.
//
//   bench_kaptr [CAPTURE [IPV6_MIX_CAPTURE]]
//
// The capture (by default kaptr-bench-v2.pcap in the build folder) is made
// on the first run and kept: about 1.2 million Ethernet frames of HTTP and
// TLS connections (handshake, requests, responses, close), DNS, NTP, QUIC
// (a real version 1 client Initial carrying a ClientHello, then datagrams
// of filler) and other UDP, between 253 workstations in 198.51.100.0/24 and
// 3000 servers in 203.0.113.0/24 and 10.20.0.0/16. One request in ten that
// takes more than one segment has two of them swapped on the wire, and a
// third of those sends the late one again, so reassembly has holes to fill.
// The generator is seeded, so every build folder gets the same file. The
// IPv6 mix (kaptr-bench-v6mix.pcap) is written by the same generator with
// each conversation drawn to go over IPv6 or not first (2001:db8:0:64::/64
// for the workstations, 2001:db8:71:N::1 the servers, segments 20 bytes
// shorter); the IPv4 file draws nothing for it and stays as it was.
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <pcap/pcap.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// ---- the capture ------------------------------------------------------

constexpr uint64_t TARGET_PACKETS = 1'200'000;  // new connections stop here; the open ones finish
constexpr size_t ACTIVE = 1500;                 // connections interleaved at any time
constexpr int WORKSTATIONS = 253;               // 198.51.100.2 .. .254
constexpr int SERVERS = 3000;                   // 203.0.113.1 .. .254, then 10.20.x.y
constexpr size_t MSS = 1448;                    // segment payload with the timestamp option
constexpr double IPV6_SHARE = 0.5;              // of the second capture's conversations

// splitmix64: the same sequence on every platform, unlike the standard
// library's distributions.
struct rng {
  uint64_t s;
  uint64_t next() {
    uint64_t z = (s += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }
  uint32_t below(uint32_t n) { return static_cast<uint32_t>((next() >> 32) * n >> 32); }
  uint32_t range(uint32_t lo, uint32_t hi) { return lo + below(hi - lo + 1); }
  double unit() { return static_cast<double>(next() >> 11) / 9007199254740992.0; }
  bool chance(double p) { return unit() < p; }
};

struct host {
  uint8_t ip[4];
  uint8_t ip6[16];  // its address when a conversation goes over IPv6
  uint8_t mac[6];
  std::string name;  // servers only
};

void put16(uint8_t *p, uint16_t v) { p[0] = uint8_t(v >> 8); p[1] = uint8_t(v); }
void put32(uint8_t *p, uint32_t v) {
  p[0] = uint8_t(v >> 24); p[1] = uint8_t(v >> 16); p[2] = uint8_t(v >> 8); p[3] = uint8_t(v);
}

uint32_t sum_words(const uint8_t *p, size_t n, uint32_t sum = 0) {
  for (; n > 1; p += 2, n -= 2) sum += uint32_t(p[0]) << 8 | p[1];
  if (n) sum += uint32_t(p[0]) << 8;
  return sum;
}
uint16_t fold(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// Bytes that stand for compressed or encrypted content.
struct filler {
  std::vector<uint8_t> bytes;
  explicit filler(rng &r) : bytes(1 << 16) {
    for (auto &b : bytes) b = static_cast<uint8_t>(r.next());
  }
  uint8_t at(size_t i) const { return bytes[i & 0xffff]; }
};

struct capture_writer {
  pcap_t *dead = nullptr;
  pcap_dumper_t *dumper = nullptr;
  int64_t now_us = 1'717'236'000'000'000;  // a weekday morning in June 2024
  uint64_t packets = 0;
  bool v6 = false;  // the next frames over IPv6: the transport header at frame + 54
  uint8_t frame[14 + 40 + 32 + MSS + 64];

  size_t l4() const { return v6 ? 54 : 34; }

  bool open(const std::string &path) {
    dead = pcap_open_dead(DLT_EN10MB, 262144);
    dumper = dead ? pcap_dump_open(dead, path.c_str()) : nullptr;
    return dumper != nullptr;
  }
  bool close() {
    bool ok = dumper && pcap_dump_flush(dumper) == 0;
    if (dumper) pcap_dump_close(dumper);
    if (dead) pcap_close(dead);
    dumper = nullptr;
    dead = nullptr;
    return ok;
  }

  void emit(size_t len) {
    pcap_pkthdr h{};
    h.ts.tv_sec = now_us / 1'000'000;
    h.ts.tv_usec = now_us % 1'000'000;
    h.caplen = h.len = static_cast<bpf_u_int32>(len);
    pcap_dump(reinterpret_cast<u_char *>(dumper), &h, frame);
    ++packets;
  }

  // Ethernet and IPv4 headers for an IP payload of ip_payload bytes; the
  // transport header starts at frame + 34.
  void ip_header(const host &from, const host &to, uint8_t protocol, size_t ip_payload,
                 uint16_t id, uint8_t ttl) {
    std::memcpy(frame, to.mac, 6);
    std::memcpy(frame + 6, from.mac, 6);
    if (v6) {
      // The fixed header alone, a flow label from the id; the hop limit as
      // the TTL.
      frame[12] = 0x86;
      frame[13] = 0xdd;
      uint8_t *ip = frame + 14;
      put32(ip, 0x60000000u | id);
      put16(ip + 4, static_cast<uint16_t>(ip_payload));
      ip[6] = protocol;
      ip[7] = ttl;
      std::memcpy(ip + 8, from.ip6, 16);
      std::memcpy(ip + 24, to.ip6, 16);
      return;
    }
    frame[12] = 0x08;
    frame[13] = 0x00;
    uint8_t *ip = frame + 14;
    ip[0] = 0x45;
    ip[1] = 0;
    put16(ip + 2, static_cast<uint16_t>(20 + ip_payload));
    put16(ip + 4, id);
    put16(ip + 6, 0x4000);  // don't fragment
    ip[8] = ttl;
    ip[9] = protocol;
    ip[10] = ip[11] = 0;
    std::memcpy(ip + 12, from.ip, 4);
    std::memcpy(ip + 16, to.ip, 4);
    put16(ip + 10, fold(sum_words(ip, 20)));
  }

  uint32_t pseudo_sum(const host &from, const host &to, uint8_t protocol, size_t len) {
    uint32_t s = v6 ? sum_words(from.ip6, 16) : sum_words(from.ip, 4);
    s = v6 ? sum_words(to.ip6, 16, s) : sum_words(to.ip, 4, s);
    return s + protocol + static_cast<uint32_t>(len);
  }

  // One TCP segment; payload is copied by the caller to frame + l4() + hlen
  // before this is called, with its length in len.
  void tcp(const host &from, const host &to, uint16_t sport, uint16_t dport, uint32_t seq,
           uint32_t ack, uint8_t flags, size_t len, uint16_t id, uint8_t ttl, uint32_t tsval,
           uint32_t tsecr, bool syn_options) {
    const size_t hlen = syn_options ? 40 : 32;
    ip_header(from, to, 6, hlen + len, id, ttl);
    uint8_t *t = frame + l4();
    put16(t, sport);
    put16(t + 2, dport);
    put32(t + 4, seq);
    put32(t + 8, ack);
    t[12] = static_cast<uint8_t>(hlen / 4) << 4;
    t[13] = flags;
    put16(t + 14, syn_options ? 64240 : 502);
    t[16] = t[17] = 0;
    t[18] = t[19] = 0;
    uint8_t *o = t + 20;
    if (syn_options) {
      // MSS 1460, SACK permitted, timestamps, window scale 7: Linux's order.
      const uint8_t opts[20] = {2, 4, 0x05, 0xb4, 4, 2, 8, 10, 0, 0, 0, 0, 0, 0, 0, 0, 1, 3, 3, 7};
      std::memcpy(o, opts, 20);
      if (v6) put16(o + 2, 1440);
      put32(o + 8, tsval);
      put32(o + 12, tsecr);
    } else {
      o[0] = 1;
      o[1] = 1;
      o[2] = 8;
      o[3] = 10;
      put32(o + 4, tsval);
      put32(o + 8, tsecr);
    }
    const size_t seglen = hlen + len;
    put16(t + 16, fold(sum_words(t, seglen, pseudo_sum(from, to, 6, seglen))));
    emit(l4() + seglen);
  }

  void udp(const host &from, const host &to, uint16_t sport, uint16_t dport, size_t len,
           uint16_t id, uint8_t ttl) {
    ip_header(from, to, 17, 8 + len, id, ttl);
    uint8_t *u = frame + l4();
    put16(u, sport);
    put16(u + 2, dport);
    put16(u + 4, static_cast<uint16_t>(8 + len));
    u[6] = u[7] = 0;
    uint16_t c = fold(sum_words(u, 8 + len, pseudo_sum(from, to, 17, 8 + len)));
    put16(u + 6, c ? c : 0xffff);
    emit(l4() + 8 + len);
  }
};

// ---- QUIC Initial packets ----------------------------------------------

// HKDF-Expand-Label with an empty context, for outputs of one hash block
// at most (all that Initial keys need).
std::vector<uint8_t> expand_label(const std::vector<uint8_t> &secret, const std::string &label,
                                  size_t len) {
  std::vector<uint8_t> info = {0, static_cast<uint8_t>(len),
                               static_cast<uint8_t>(6 + label.size())};
  for (char ch : std::string("tls13 ") + label) info.push_back(static_cast<uint8_t>(ch));
  info.push_back(0);  // context
  info.push_back(1);  // the block counter
  uint8_t out[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()), info.data(), info.size(),
       out, &n);
  return std::vector<uint8_t>(out, out + len);
}

struct initial_keys {
  std::vector<uint8_t> key, iv, hp;
};

// The client's Initial keys for a destination connection id (QUIC v1).
initial_keys client_initial_keys(const uint8_t *dcid, size_t len) {
  static const uint8_t SALT[20] = {0x38, 0x76, 0x2c, 0xf7, 0xf5, 0x59, 0x34, 0xb3, 0x4d, 0x17,
                                   0x9a, 0xe6, 0xa4, 0xc8, 0x0c, 0xad, 0xcc, 0xbb, 0x7f, 0x0a};
  uint8_t prk[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  HMAC(EVP_sha256(), SALT, sizeof SALT, dcid, len, prk, &n);
  const std::vector<uint8_t> client =
      expand_label(std::vector<uint8_t>(prk, prk + n), "client in", 32);
  return {expand_label(client, "quic key", 16), expand_label(client, "quic iv", 12),
          expand_label(client, "quic hp", 16)};
}

bool aes_ecb(const std::vector<uint8_t> &key, const uint8_t in[16], uint8_t out[16]) {
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  bool ok = ctx && EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key.data(), nullptr) == 1 &&
            EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
            EVP_EncryptUpdate(ctx, out, &n, in, 16) == 1 && n == 16;
  EVP_CIPHER_CTX_free(ctx);
  return ok;
}

// A client's first Initial, protected as a real one is: long header,
// version 1, an 8-byte destination id, no source id or token, packet
// number 0 in four bytes, then a CRYPTO frame with the ClientHello and
// PADDING up to a 1200-byte datagram. Empty if the ClientHello does not fit.
std::string quic_initial(const uint8_t dcid[8], const std::string &client_hello) {
  constexpr size_t DATAGRAM = 1200, HEADER = 22, TAG = 16;
  if (4 + client_hello.size() > DATAGRAM - HEADER - TAG) return {};
  std::vector<uint8_t> plain(DATAGRAM - HEADER - TAG, 0);  // PADDING after the frame
  plain[0] = 0x06;  // CRYPTO, offset 0, two-byte length
  plain[1] = 0x00;
  put16(&plain[2], static_cast<uint16_t>(0x4000 | client_hello.size()));
  std::memcpy(&plain[4], client_hello.data(), client_hello.size());

  uint8_t packet[DATAGRAM];
  uint8_t *h = packet;
  *h++ = 0xc3;  // long header, Initial, four-byte packet number
  put32(h, 1);
  h += 4;
  *h++ = 8;
  std::memcpy(h, dcid, 8);
  h += 8;
  *h++ = 0;  // source connection id length
  *h++ = 0;  // token length
  put16(h, static_cast<uint16_t>(0x4000 | (4 + plain.size() + TAG)));
  h += 2;
  put32(h, 0);  // packet number
  const size_t pn_at = HEADER - 4;

  const initial_keys k = client_initial_keys(dcid, 8);
  uint8_t nonce[12];
  std::memcpy(nonce, k.iv.data(), 12);  // xor packet number 0
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  bool ok = ctx && EVP_EncryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) == 1 &&
            EVP_EncryptInit_ex(ctx, nullptr, nullptr, k.key.data(), nonce) == 1 &&
            EVP_EncryptUpdate(ctx, nullptr, &n, packet, HEADER) == 1 &&
            EVP_EncryptUpdate(ctx, packet + HEADER, &n, plain.data(),
                              static_cast<int>(plain.size())) == 1 &&
            EVP_EncryptFinal_ex(ctx, packet + HEADER + n, &n) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, TAG,
                                packet + HEADER + plain.size()) == 1;
  EVP_CIPHER_CTX_free(ctx);
  // Header protection: a mask from the ciphertext 4 bytes past the packet
  // number's start over the low bits of the first byte and the number.
  uint8_t mask[16];
  if (!ok || !aes_ecb(k.hp, packet + pn_at + 4, mask)) return {};
  packet[0] ^= mask[0] & 0x0f;
  for (int i = 0; i < 4; ++i) packet[pn_at + i] ^= mask[1 + i];
  return std::string(reinterpret_cast<const char *>(packet), DATAGRAM);
}

// The derivation and header mask against the published example (the
// client Initial for the id 8394c8f03e515708), so that a wrong key never
// makes a capture of packets nobody can open.
bool initial_keys_ok() {
  const uint8_t dcid[8] = {0x83, 0x94, 0xc8, 0xf0, 0x3e, 0x51, 0x57, 0x08};
  const std::vector<uint8_t> key = {0x1f, 0x36, 0x96, 0x13, 0xdd, 0x76, 0xd5, 0x46,
                                    0x77, 0x30, 0xef, 0xcb, 0xe3, 0xb1, 0xa2, 0x2d};
  const std::vector<uint8_t> iv = {0xfa, 0x04, 0x4b, 0x2f, 0x42, 0xa3,
                                   0xfd, 0x3b, 0x46, 0xfb, 0x25, 0x5c};
  const uint8_t sample[16] = {0xd1, 0xb1, 0xc9, 0x8d, 0xd7, 0x68, 0x9f, 0xb8,
                              0xec, 0x11, 0xd2, 0x42, 0xb1, 0x23, 0xdc, 0x9b};
  const uint8_t mask5[5] = {0x43, 0x7b, 0x9a, 0xec, 0x36};
  const initial_keys k = client_initial_keys(dcid, 8);
  uint8_t mask[16];
  return k.key == key && k.iv == iv && aes_ecb(k.hp, sample, mask) &&
         std::memcmp(mask, mask5, 5) == 0;
}

// What the generator put in the capture, for the figures.
struct mix_counts {
  uint64_t multi_segment = 0;  // client requests of more than one segment
  uint64_t swapped = 0;        // of those, sent with two segments swapped
  uint64_t retransmitted = 0;  // of those, the late segment sent twice
  uint64_t quic = 0;           // QUIC connections (one client Initial each)
  uint64_t ipv6 = 0;           // conversations over IPv6
  uint64_t conversations = 0;
};

// One step of a conversation.
enum step_kind : uint8_t {
  SYN, SYN_ACK, ACK_C, ACK_S,   // handshake and bare acknowledgements
  DATA_C,                       // len bytes of the client's stream from offset off
  DATA_S,                       // the next len bytes of the server's stream
  RETRANSMIT_S,                 // the server's last segment once more
  FIN_C, FIN_S, RST_C,
  UDP_C, UDP_S,                 // a datagram of len bytes (payload from the stream)
};

struct step {
  step_kind kind;
  uint32_t len;
  uint32_t off = 0;  // DATA_C only
};

struct conversation {
  const host *client = nullptr;
  const host *server = nullptr;
  uint16_t cport = 0, sport = 0;
  bool v6 = false;      // between the hosts' IPv6 addresses
  std::string cstream;  // everything the client sends, in order
  std::string shead;    // the start of the server's stream; filler after it
  std::vector<step> steps;
  size_t next = 0;
  size_t coff = 0, soff = 0;  // stream bytes sent so far
  uint32_t ciss = 0, siss = 0;
  uint32_t last_slen = 0;
  uint16_t cid = 0, sid = 0;
  uint32_t cts = 0, sts = 0;
  size_t udp_c = 0, udp_s = 0;  // datagram payload offsets in cstream / shead
  bool done() const { return next >= steps.size(); }
};

// ---- conversations -----------------------------------------------------

const char *const WORDS[] = {"news",  "sport",  "weather", "travel", "music", "video", "shop",
                             "blog",  "forum",  "docs",    "help",   "login", "cart",  "maps",
                             "mail",  "photos", "games",   "recipes", "jobs", "cars",  "health"};
constexpr size_t NWORDS = sizeof WORDS / sizeof WORDS[0];
const char *const TLDS[] = {"example.com", "example.net", "example.org", "test", "invalid"};
const char *const AGENTS[] = {
    "Mozilla/5.0 (X11; Linux x86_64; rv:126.0) Gecko/20100101 Firefox/126.0",
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/125.0.0.0 Safari/537.36",
    "curl/7.88.1",
    "Wget/1.21.3",
};
const char *const TYPES[] = {"text/html; charset=utf-8", "image/jpeg", "application/json",
                             "text/css", "application/javascript", "image/png"};

struct generator {
  rng r{0x6b617074722d3031ull};
  filler fill{r};
  std::vector<host> workstations, servers;
  host resolver, ntp, router;
  std::vector<uint16_t> next_port;  // per workstation
  capture_writer out;
  mix_counts mix;
  double ipv6_share = 0;  // of the conversations; zero draws nothing from r

  generator() {
    router.mac[0] = 0x02; router.mac[1] = 0x00; router.mac[2] = 0x5e;
    router.mac[3] = 0x10; router.mac[4] = 0x00; router.mac[5] = 0x01;
    for (int i = 0; i < WORKSTATIONS; ++i) {
      host h{};
      h.ip[0] = 198; h.ip[1] = 51; h.ip[2] = 100; h.ip[3] = static_cast<uint8_t>(2 + i);
      h.mac[0] = 0x02; h.mac[1] = 0x1c; h.mac[2] = 0x42;
      h.mac[3] = static_cast<uint8_t>(r.next()); h.mac[4] = static_cast<uint8_t>(r.next());
      h.mac[5] = static_cast<uint8_t>(i);
      // 2001:db8:0:64::2 ...: the workstations' IPv6 /64.
      h.ip6[0] = 0x20; h.ip6[1] = 0x01; h.ip6[2] = 0x0d; h.ip6[3] = 0xb8; h.ip6[7] = 0x64;
      h.ip6[15] = static_cast<uint8_t>(2 + i);
      workstations.push_back(h);
      next_port.push_back(static_cast<uint16_t>(r.range(32768, 50000)));
    }
    for (int i = 0; i < SERVERS; ++i) {
      host h{};
      if (i < 254) {
        h.ip[0] = 203; h.ip[1] = 0; h.ip[2] = 113; h.ip[3] = static_cast<uint8_t>(1 + i);
      } else {
        const int k = i - 254;
        h.ip[0] = 10; h.ip[1] = 20; h.ip[2] = static_cast<uint8_t>(k / 250);
        h.ip[3] = static_cast<uint8_t>(1 + k % 250);
      }
      // 2001:db8:71:N::1, a /64 for each server.
      h.ip6[0] = 0x20; h.ip6[1] = 0x01; h.ip6[2] = 0x0d; h.ip6[3] = 0xb8; h.ip6[5] = 0x71;
      h.ip6[6] = static_cast<uint8_t>(i >> 8); h.ip6[7] = static_cast<uint8_t>(i);
      h.ip6[15] = 1;
      std::memcpy(h.mac, router.mac, 6);  // beyond the router, as seen on the LAN
      const char *prefix = r.chance(0.6) ? "www." : (r.chance(0.5) ? "cdn." : "");
      h.name = std::string(prefix) + WORDS[r.below(NWORDS)] + std::to_string(i) + "." +
               TLDS[r.below(5)];
      servers.push_back(h);
    }
    resolver = servers[0];
    resolver.ip[0] = 10; resolver.ip[1] = 53; resolver.ip[2] = 0; resolver.ip[3] = 1;
    std::memset(resolver.ip6 + 4, 0, 12);
    resolver.ip6[5] = 0x53;  // 2001:db8:53::1
    resolver.ip6[15] = 1;
    ntp = resolver;
    ntp.ip[1] = 123;
    ntp.ip6[5] = 0x23;       // 2001:db8:23::1
  }

  // Popular servers get most connections.
  const host &pick_server() {
    const double u = r.unit();
    return servers[static_cast<size_t>(u * u * u * SERVERS)];
  }

  std::string http_path() {
    const char *w = WORDS[r.below(NWORDS)];
    switch (r.below(10)) {
      case 0: return "/";
      case 1: return "/index.html";
      case 2: return std::string("/") + w + "/2024/0" + std::to_string(r.range(1, 9)) +
                     "/article-" + std::to_string(r.below(100000)) + ".html";
      case 3: return "/images/photo" + std::to_string(r.below(5000)) +
                     (r.chance(0.5) ? ".jpg" : ".png");
      case 4: {
        char hex[17];
        std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(r.next()));
        return std::string("/static/") + (r.chance(0.5) ? "js/app." : "css/main.") + hex +
               (r.chance(0.5) ? ".js" : ".css");
      }
      case 5: return "/api/v2/" + std::string(w) + "?id=" + std::to_string(r.below(1000000)) +
                     "&sort=desc&page=" + std::to_string(r.range(1, 40));
      case 6: return "/search?q=" + std::string(w) + "+" + WORDS[r.below(NWORDS)] + "&lang=en";
      case 7: return "/favicon.ico";
      case 8: return "/products/" + std::string(w) + "/" + std::to_string(r.below(20000)) +
                     "/reviews";
      default: return std::string("/") + w + "/";
    }
  }

  uint32_t response_length() {
    // Mostly small objects, a few large ones.
    const double u = r.unit();
    if (u < 0.15) return r.range(0, 200);  // redirects, 304s
    if (u < 0.70) return r.range(300, 4000);
    if (u < 0.95) return r.range(4000, 20000);
    return r.range(20000, 80000);
  }

  void begin_tcp(conversation &c, uint16_t port) {
    c.sport = port;
    c.ciss = static_cast<uint32_t>(r.next());
    c.siss = static_cast<uint32_t>(r.next());
    c.cts = static_cast<uint32_t>(r.next());
    c.sts = static_cast<uint32_t>(r.next());
    c.steps.push_back({SYN, 0});
    c.steps.push_back({SYN_ACK, 0});
    c.steps.push_back({ACK_C, 0});
  }

  // IPv6's header is 20 bytes longer: its segments carry 20 bytes less.
  static size_t mss(const conversation &c) { return c.v6 ? MSS - 20 : MSS; }

  // The last bytes of c.cstream, in segments. A request of two segments or
  // more is sometimes sent with two neighbours swapped (the later one
  // first, as after a reordering on the way) and then perhaps the late one
  // again, as a sender whose timer fired before the acknowledgement came.
  void client_data(conversation &c, size_t bytes) {
    const size_t start = c.cstream.size() - bytes;
    std::vector<step> segs;
    for (size_t off = 0; off < bytes;) {
      const uint32_t n = static_cast<uint32_t>(std::min(bytes - off, mss(c)));
      segs.push_back({DATA_C, n, static_cast<uint32_t>(start + off)});
      off += n;
    }
    if (segs.size() > 1) {
      ++mix.multi_segment;
      if (r.chance(0.10)) {
        ++mix.swapped;
        const size_t k = r.below(static_cast<uint32_t>(segs.size() - 1));
        std::swap(segs[k], segs[k + 1]);
        if (r.chance(0.33)) {
          ++mix.retransmitted;
          segs.insert(segs.begin() + static_cast<std::ptrdiff_t>(k + 2), segs[k + 1]);
        }
      }
    }
    c.steps.insert(c.steps.end(), segs.begin(), segs.end());
  }

  void server_data(conversation &c, size_t bytes) {
    size_t segments = 0;
    for (size_t left = bytes; left;) {
      const uint32_t n = static_cast<uint32_t>(std::min(left, mss(c)));
      c.steps.push_back({DATA_S, n});
      if (r.chance(0.01)) c.steps.push_back({RETRANSMIT_S, n});
      left -= n;
      if (++segments % 2 == 0) c.steps.push_back({ACK_C, 0});
    }
    if (segments % 2) c.steps.push_back({ACK_C, 0});
  }

  void end_tcp(conversation &c) {
    const uint32_t u = r.below(100);
    if (u < 2) {
      c.steps.push_back({RST_C, 0});
    } else if (u < 60) {
      c.steps.push_back({FIN_C, 0});
      c.steps.push_back({FIN_S, 0});
      c.steps.push_back({ACK_C, 0});
    } else {
      c.steps.push_back({FIN_S, 0});
      c.steps.push_back({FIN_C, 0});
      c.steps.push_back({ACK_S, 0});
    }
  }

  void make_http(conversation &c) {
    begin_tcp(c, r.chance(0.9) ? 80 : 8080);
    const std::string &name = c.server->name;
    const char *agent = AGENTS[r.below(4)];
    const int requests = r.chance(0.6) ? 1 : static_cast<int>(r.range(2, 6));
    for (int i = 0; i < requests; ++i) {
      std::string req;
      size_t body = 0;
      if (r.chance(0.08)) {
        body = r.range(20, 3000);
        req = "POST " + http_path() + " HTTP/1.1\r\nHost: " + name + "\r\nUser-Agent: " + agent +
              "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
              std::to_string(body) + "\r\n\r\n";
        for (size_t k = 0; k < body; ++k) req += static_cast<char>('a' + fill.at(k) % 26);
      } else {
        req = "GET " + http_path() + " HTTP/1.1\r\nHost: " + name + "\r\nUser-Agent: " + agent +
              "\r\nAccept: */*\r\nAccept-Language: en-GB,en;q=0.5\r\nAccept-Encoding: gzip, "
              "deflate\r\nConnection: keep-alive\r\n";
        // Sites that keep their state in cookies send heads longer than a
        // segment: the requests that reassembly has to put together.
        if (r.chance(0.2)) req += "Cookie: " + cookies(r.range(1200, 3800)) + "\r\n";
        req += "\r\n";
      }
      c.cstream += req;
      client_data(c, req.size());
      if (r.chance(0.5)) c.steps.push_back({ACK_S, 0});
      const uint32_t len = response_length();
      std::string head = "HTTP/1.1 200 OK\r\nServer: httpd\r\nContent-Type: " +
                         std::string(TYPES[r.below(6)]) + "\r\nContent-Length: " +
                         std::to_string(len) + "\r\nCache-Control: max-age=3600\r\n\r\n";
      // Only the first response's header is kept as text; the later ones
      // are filler of the same length, which nobody reads.
      if (i == 0) c.shead = head;
      server_data(c, head.size() + len);
    }
    end_tcp(c);
  }

  std::string cookies(size_t len) {
    static const char ALPHABET[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string c;
    while (c.size() < len) {
      c += c.empty() ? "" : "; ";
      c += WORDS[r.below(NWORDS)];
      c += "_id=";
      for (uint32_t i = 0, n = r.range(16, 120); i < n; ++i) c += ALPHABET[r.below(64)];
    }
    return c;
  }

  static void tls_record(std::string &s, uint8_t type, const std::string &body) {
    s += static_cast<char>(type);
    s += '\x03';
    s += '\x03';
    s += static_cast<char>(body.size() >> 8);
    s += static_cast<char>(body.size());
    s += body;
  }
  static void be16(std::string &s, size_t v) {
    s += static_cast<char>(v >> 8);
    s += static_cast<char>(v);
  }

  // A TLS 1.3 ClientHello in its record; over QUIC the handshake message
  // alone (no record), offering h3, with the transport parameters and no
  // legacy session id, as QUIC clients send it.
  std::string client_hello(const std::string &sni, bool quic = false) {
    std::string ext;
    // server_name
    std::string list;
    list += '\0';
    be16(list, sni.size());
    list += sni;
    be16(ext, 0);
    be16(ext, list.size() + 2);
    be16(ext, list.size());
    ext += list;
    // supported_groups: x25519, secp256r1, secp384r1
    ext += std::string("\x00\x0a\x00\x08\x00\x06\x00\x1d\x00\x17\x00\x18", 12);
    // signature_algorithms
    ext += std::string("\x00\x0d\x00\x0a\x00\x08\x04\x03\x08\x04\x04\x01\x05\x03", 14);
    if (quic) {
      // ALPN: h3
      ext += std::string("\x00\x10\x00\x05\x00\x03\x02h3", 9);
      // quic_transport_parameters: max_idle_timeout 30 s, max_udp_payload_size
      // 1472, initial_max_data 1 MB, initial_source_connection_id (empty)
      ext += std::string("\x00\x39\x00\x12\x01\x04\x80\x00\x75\x30\x03\x02\x45\xc0"
                         "\x04\x04\x80\x10\x00\x00\x0f\x00", 22);
    } else {
      // ALPN: h2, http/1.1
      ext += std::string("\x00\x10\x00\x0e\x00\x0c\x02h2\x08http/1.1", 18);
    }
    // supported_versions: TLS 1.3, 1.2
    ext += std::string("\x00\x2b\x00\x05\x04\x03\x04\x03\x03", 9);
    // key_share: x25519
    ext += std::string("\x00\x33\x00\x26\x00\x24\x00\x1d\x00\x20", 10);
    for (int i = 0; i < 32; ++i) ext += static_cast<char>(r.next());
    // padding to a typical browser size
    if (r.chance(0.5)) {
      const size_t pad = r.range(20, 200);
      be16(ext, 0x15);
      be16(ext, pad);
      ext += std::string(pad, '\0');
    }
    std::string hello = "\x03\x03";
    for (int i = 0; i < 32; ++i) hello += static_cast<char>(r.next());
    hello += quic ? '\0' : '\x20';
    for (int i = 0; i < (quic ? 0 : 32); ++i) hello += static_cast<char>(r.next());
    hello += std::string("\x00\x08\x13\x01\x13\x02\x13\x03\xc0\x2f", 10);
    hello += std::string("\x01\x00", 2);
    be16(hello, ext.size());
    hello += ext;
    std::string hs;
    hs += '\x01';
    hs += '\0';
    be16(hs, hello.size());
    hs += hello;
    if (quic) return hs;
    std::string rec;
    rec += '\x16';
    rec += '\x03';
    rec += '\x01';
    be16(rec, hs.size());
    rec += hs;
    return rec;
  }

  void make_tls(conversation &c) {
    begin_tcp(c, r.chance(0.92) ? 443 : 8443);
    const std::string hello = client_hello(c.server->name);
    c.cstream += hello;
    client_data(c, hello.size());
    c.steps.push_back({ACK_S, 0});
    // ServerHello, certificates and the rest of the server's flight.
    std::string sh;
    tls_record(sh, 0x16, std::string(90, '\x02'));
    tls_record(sh, 0x14, std::string(1, '\x01'));
    c.shead = sh;
    server_data(c, sh.size() + r.range(2500, 5200));
    std::string fin;
    tls_record(fin, 0x14, std::string(1, '\x01'));
    tls_record(fin, 0x17, std::string(53, '\x55'));
    c.cstream += fin;
    client_data(c, fin.size());
    const int exchanges = static_cast<int>(r.range(1, 6));
    for (int i = 0; i < exchanges; ++i) {
      std::string app;
      tls_record(app, 0x17, std::string(r.range(120, 900), static_cast<char>(r.next())));
      c.cstream += app;
      client_data(c, app.size());
      server_data(c, response_length() + 22);
    }
    end_tcp(c);
  }

  std::string dns_name(const std::string &name) {
    std::string q;
    size_t start = 0;
    while (start <= name.size()) {
      size_t dot = name.find('.', start);
      if (dot == std::string::npos) dot = name.size();
      q += static_cast<char>(dot - start);
      q += name.substr(start, dot - start);
      start = dot + 1;
    }
    q += '\0';
    return q;
  }

  void make_dns(conversation &c) {
    c.server = &resolver;
    c.sport = 53;
    const std::string &name = pick_server().name;
    std::string q;
    be16(q, r.below(65536));
    q += std::string("\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10);
    q += dns_name(name);
    const bool aaaa = r.chance(0.5);
    q += aaaa ? std::string("\x00\x1c\x00\x01", 4) : std::string("\x00\x01\x00\x01", 4);
    std::string a = q;
    a[2] = '\x81';
    a[3] = '\x80';
    a[7] = '\x01';
    a += std::string("\xc0\x0c", 2);
    a += aaaa ? std::string("\x00\x1c\x00\x01\x00\x00\x0e\x10\x00\x10", 10)
              : std::string("\x00\x01\x00\x01\x00\x00\x0e\x10\x00\x04", 10);
    for (int i = 0; i < (aaaa ? 16 : 4); ++i) a += static_cast<char>(r.next());
    c.cstream = q;
    c.shead = a;
    c.steps.push_back({UDP_C, static_cast<uint32_t>(q.size())});
    c.steps.push_back({UDP_S, static_cast<uint32_t>(a.size())});
  }

  void make_udp_other(conversation &c) {
    if (r.chance(0.3)) {
      c.server = &ntp;
      c.sport = 123;
      c.cstream = std::string(48, '\0');
      c.cstream[0] = '\x23';
      c.shead = std::string(48, '\x01');
      c.shead[0] = '\x24';
      c.steps.push_back({UDP_C, 48});
      c.steps.push_back({UDP_S, 48});
      return;
    }
    // QUIC: mostly a real client Initial naming the server, then
    // datagrams of filler both ways; the rest filler only.
    c.sport = 443;
    int n = static_cast<int>(r.range(4, 30));
    if (r.chance(0.8)) {
      uint8_t dcid[8];
      for (auto &b : dcid) b = static_cast<uint8_t>(r.next());
      c.cstream = quic_initial(dcid, client_hello(c.server->name, true));
      if (!c.cstream.empty()) {
        ++mix.quic;
        c.steps.push_back({UDP_C, static_cast<uint32_t>(c.cstream.size())});
        --n;
      }
    }
    for (int i = 0; i < n; ++i) {
      if (i < 2 || r.chance(0.3))
        c.steps.push_back({UDP_C, r.range(40, 1250)});
      else
        c.steps.push_back({UDP_S, r.range(40, 1350)});
    }
  }

  conversation make() {
    conversation c;
    if (ipv6_share > 0) c.v6 = r.chance(ipv6_share);
    ++mix.conversations;
    if (c.v6) ++mix.ipv6;
    const size_t w = r.below(WORKSTATIONS);
    c.client = &workstations[w];
    uint16_t &port = next_port[w];
    c.cport = port;
    port = port >= 60999 ? 32768 : static_cast<uint16_t>(port + 1);
    c.server = &pick_server();
    c.cid = static_cast<uint16_t>(r.next());
    c.sid = static_cast<uint16_t>(r.next());
    const uint32_t u = r.below(100);
    if (u < 45) make_http(c);
    else if (u < 82) make_tls(c);
    else if (u < 92) make_dns(c);
    else make_udp_other(c);
    return c;
  }

  size_t copy_stream(conversation &c, bool client, size_t off, uint32_t len) {
    uint8_t *dst = out.frame + out.l4() + 32;
    const std::string &head = client ? c.cstream : c.shead;
    for (uint32_t i = 0; i < len; ++i) {
      const size_t at = off + i;
      dst[i] = at < head.size() ? static_cast<uint8_t>(head[at]) : fill.at(at * 7 + c.siss);
    }
    return len;
  }

  void play(conversation &c) {
    const step s = c.steps[c.next++];
    out.v6 = c.v6;
    const host &cl = *c.client, &sv = *c.server;
    host cmac = cl, smac = sv;  // addresses as seen on the LAN
    std::memcpy(smac.mac, router.mac, 6);
    const uint32_t cseq = c.ciss + 1 + static_cast<uint32_t>(c.coff);
    const uint32_t sseq = c.siss + 1 + static_cast<uint32_t>(c.soff);
    c.cts += r.range(1, 30);
    c.sts += r.range(1, 30);
    const uint8_t ACK = 0x10, PSH = 0x08, SYNF = 0x02, FIN = 0x01, RST = 0x04;
    switch (s.kind) {
      case SYN:
        out.tcp(cmac, smac, c.cport, c.sport, c.ciss, 0, SYNF, 0, c.cid++, 64, c.cts, 0, true);
        break;
      case SYN_ACK:
        out.tcp(smac, cmac, c.sport, c.cport, c.siss, c.ciss + 1, SYNF | ACK, 0, 0, 52, c.sts,
                c.cts, true);
        break;
      case ACK_C:
        out.tcp(cmac, smac, c.cport, c.sport, cseq, sseq, ACK, 0, c.cid++, 64, c.cts, c.sts,
                false);
        break;
      case ACK_S:
        out.tcp(smac, cmac, c.sport, c.cport, sseq, cseq, ACK, 0, c.sid++, 52, c.sts, c.cts,
                false);
        break;
      case DATA_C:
        // Out of turn or again, a segment's place is its offset; the next
        // acknowledgement and FIN start past the furthest byte sent.
        copy_stream(c, true, s.off, s.len);
        out.tcp(cmac, smac, c.cport, c.sport, c.ciss + 1 + s.off, sseq, ACK | PSH, s.len,
                c.cid++, 64, c.cts, c.sts, false);
        c.coff = std::max(c.coff, static_cast<size_t>(s.off) + s.len);
        break;
      case DATA_S: {
        copy_stream(c, false, c.soff, s.len);
        // PSH on the last segment of a response, past the acknowledgements
        // that come between its segments.
        size_t k = c.next;
        while (k < c.steps.size() && (c.steps[k].kind == ACK_C || c.steps[k].kind == RETRANSMIT_S))
          ++k;
        const bool last = k >= c.steps.size() || c.steps[k].kind != DATA_S;
        out.tcp(smac, cmac, c.sport, c.cport, sseq, cseq, ACK | (last ? PSH : 0), s.len, c.sid++,
                52, c.sts, c.cts, false);
        c.soff += s.len;
        c.last_slen = s.len;
        break;
      }
      case RETRANSMIT_S:
        copy_stream(c, false, c.soff - c.last_slen, c.last_slen);
        out.tcp(smac, cmac, c.sport, c.cport, sseq - c.last_slen, cseq, ACK, c.last_slen,
                c.sid++, 52, c.sts, c.cts, false);
        break;
      case FIN_C:
        out.tcp(cmac, smac, c.cport, c.sport, cseq, sseq, FIN | ACK, 0, c.cid++, 64, c.cts, c.sts,
                false);
        c.coff += 1;
        break;
      case FIN_S:
        out.tcp(smac, cmac, c.sport, c.cport, sseq, cseq, FIN | ACK, 0, c.sid++, 52, c.sts,
                c.cts, false);
        c.soff += 1;
        break;
      case RST_C:
        out.tcp(cmac, smac, c.cport, c.sport, cseq, sseq, RST | ACK, 0, c.cid++, 64, c.cts,
                c.sts, false);
        break;
      case UDP_C: {
        uint8_t *dst = out.frame + out.l4() + 8;
        for (uint32_t i = 0; i < s.len; ++i)
          dst[i] = c.udp_c + i < c.cstream.size() ? static_cast<uint8_t>(c.cstream[c.udp_c + i])
                                                  : fill.at(c.udp_c + i + c.cid);
        c.udp_c += s.len;
        out.udp(cmac, smac, c.cport, c.sport, s.len, c.cid++, 64);
        break;
      }
      case UDP_S: {
        uint8_t *dst = out.frame + out.l4() + 8;
        for (uint32_t i = 0; i < s.len; ++i)
          dst[i] = c.udp_s + i < c.shead.size() ? static_cast<uint8_t>(c.shead[c.udp_s + i])
                                                : fill.at(c.udp_s + i + c.sid);
        c.udp_s += s.len;
        out.udp(smac, cmac, c.sport, c.cport, s.len, c.sid++, 52);
        break;
      }
    }
  }

  bool write(const std::string &path) {
    if (!out.open(path)) return false;
    std::vector<conversation> active;
    active.reserve(ACTIVE);
    for (size_t i = 0; i < ACTIVE; ++i) active.push_back(make());
    while (!active.empty()) {
      const size_t k = r.below(static_cast<uint32_t>(active.size()));
      play(active[k]);
      out.now_us += r.range(5, 95);
      if (active[k].done()) {
        if (out.packets < TARGET_PACKETS) {
          active[k] = make();
        } else {
          active[k] = std::move(active.back());
          active.pop_back();
        }
      }
    }
    return out.close();
  }
};

// ---- the runs ----------------------------------------------------------

struct run_result {
  double seconds = 0;
  long max_rss_kb = 0;
  int status = -1;  // the wait status
};

run_result run(const std::vector<std::string> &argv, const std::string &stderr_path) {
  std::vector<char *> args;
  for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  timespec t0{}, t1{};
  clock_gettime(CLOCK_MONOTONIC, &t0);
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_RDWR);
    const int err = stderr_path.empty()
                        ? null
                        : open(stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(null, 0);
    dup2(null, 1);
    dup2(err, 2);
    execvp(args[0], args.data());
    _exit(127);
  }
  run_result res;
  if (pid < 0) return res;
  rusage ru{};
  int status = 0;
  while (wait4(pid, &status, 0, &ru) < 0 && errno == EINTR) {
  }
  clock_gettime(CLOCK_MONOTONIC, &t1);
  res.seconds = static_cast<double>(t1.tv_sec - t0.tv_sec) + (t1.tv_nsec - t0.tv_nsec) / 1e9;
  res.max_rss_kb = ru.ru_maxrss;
  res.status = status;
  return res;
}

bool ok(const run_result &r) { return WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0; }

std::string describe(const run_result &r) {
  if (WIFEXITED(r.status)) return "exit status " + std::to_string(WEXITSTATUS(r.status));
  if (WIFSIGNALED(r.status)) return "signal " + std::to_string(WTERMSIG(r.status));
  return "did not run";
}

// Frames in the file, read back with libpcap: a cut or damaged cache
// file shows here.
long long count_packets(const std::string &path) {
  char err[PCAP_ERRBUF_SIZE];
  pcap_t *p = pcap_open_offline(path.c_str(), err);
  if (!p) return -1;
  long long n = 0;
  pcap_pkthdr *h;
  const u_char *d;
  int rc;
  while ((rc = pcap_next_ex(p, &h, &d)) == 1) ++n;
  pcap_close(p);
  return rc == PCAP_ERROR_BREAK ? n : -1;
}

// Reads the file once so that every timed run finds it in the page cache.
void warm(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> buf(1 << 20);
  while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0) {
  }
}

std::string last_line_with(const std::string &path, const std::string &text) {
  std::ifstream in(path);
  std::string line, found;
  while (std::getline(in, line))
    if (line.find(text) != std::string::npos) found = line;
  return found;
}

// The number after the word ending in "peak" (hold-peak, peak, ...) on
// the last line that names the holding area; -1 when kaptr logs none.
long long hold_peak(const std::string &path, std::string *line_out) {
  std::ifstream in(path);
  std::string line;
  long long peak = -1;
  while (std::getline(in, line)) {
    if (line.find("hold") == std::string::npos) continue;
    std::vector<std::string> words;
    for (size_t i = 0; i < line.size();) {
      const size_t end = line.find_first_of(" :,=", i);
      const size_t stop = end == std::string::npos ? line.size() : end;
      if (stop > i) words.push_back(line.substr(i, stop - i));
      i = stop + 1;
    }
    for (size_t i = 0; i + 1 < words.size(); ++i) {
      const std::string &w = words[i];
      if (w.size() < 4 || w.compare(w.size() - 4, 4, "peak") != 0) continue;
      char *end = nullptr;
      const long long v = std::strtoll(words[i + 1].c_str(), &end, 10);
      if (end && *end == '\0' && end != words[i + 1].c_str()) {
        peak = v;
        *line_out = line;
      }
      break;
    }
  }
  return peak;
}

std::string self_dir() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string(".") : p.parent_path().string();
}

struct figures {
  double min, median, max;
};
figures spread(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v.front(), v[v.size() / 2], v.back()};
}

// The capture at path, made when it is missing or short: the generator's
// conversations, ipv6_share of them over IPv6; what went into it in
// path.mix. The packets it holds, -1 when it cannot be made.
long long ensure_capture(const std::string &path, double ipv6_share) {
  const std::string mix_file = path + ".mix";
  long long packets = fs::exists(path) ? count_packets(path) : -1;
  if (packets >= 1'000'000) return packets;
  std::printf("writing %s ...\n", path.c_str());
  std::fflush(stdout);
  const std::string part = path + ".part";
  if (!initial_keys_ok()) {
    std::fprintf(stderr, "bench_kaptr: the QUIC Initial keys come out wrong\n");
    return -1;
  }
  generator g;
  g.ipv6_share = ipv6_share;
  if (!g.write(part)) {
    std::fprintf(stderr, "bench_kaptr: cannot write %s\n", part.c_str());
    return -1;
  }
  fs::rename(part, path);
  std::ofstream mix(mix_file);
  mix << g.mix.multi_segment << " client requests of several segments, " << g.mix.swapped
      << " of them with two segments swapped, " << g.mix.retransmitted
      << " of those with the late one sent twice; " << g.mix.quic
      << " QUIC connections with a client Initial";
  if (ipv6_share > 0)
    mix << "; " << g.mix.ipv6 << " of " << g.mix.conversations << " conversations over IPv6";
  mix << "\n";
  return count_packets(path);
}

// The figures of one capture, from its three rounds.
struct measured {
  bool any = false;  // both programs ran at least once
  double kaptr_median = 0, tcpdump_median = 0, ratio = 0, worst = 0;
  long kaptr_rss = 0;
  long long hold = -1;
  bool failed = false;
};

// Three rounds of kaptr and tcpdump in turn on the capture, each run's
// figures and then the summary printed; kaptr's log in kaptr_log.
measured measure(const std::string &kaptr, const std::string &capture, long long packets,
                 const std::string &kaptr_log) {
  measured m;
  const double mb = static_cast<double>(fs::file_size(capture)) / 1e6;
  std::printf("capture: %s, %lld packets, %.0f MB; TZ=%s\n", capture.c_str(), packets, mb,
              std::getenv("TZ"));
  {
    std::ifstream in(capture + ".mix");
    std::string line;
    if (std::getline(in, line)) std::printf("mix: %s\n", line.c_str());
  }
  warm(capture);

  const std::vector<std::string> kaptr_cmd = {kaptr, "--read", capture, "--print"};
  const std::vector<std::string> tcpdump_cmd = {"tcpdump", "-nn", "-r", capture};

  std::vector<double> kaptr_pps, tcpdump_pps;
  long tcpdump_rss = 0;
  for (int i = 0; i < 3; ++i) {
    const run_result k = run(kaptr_cmd, kaptr_log);
    if (ok(k)) {
      kaptr_pps.push_back(packets / k.seconds);
      m.kaptr_rss = std::max(m.kaptr_rss, k.max_rss_kb);
      std::printf("  kaptr    run %d: %7.3f s  %10.0f packets/s  %6.1f MB\n", i + 1, k.seconds,
                  packets / k.seconds, k.max_rss_kb / 1024.0);
    } else {
      std::printf("  kaptr    run %d: failed (%s), its stderr in %s\n", i + 1,
                  describe(k).c_str(), kaptr_log.c_str());
      m.failed = true;
    }
    const run_result t = run(tcpdump_cmd, "");
    if (ok(t)) {
      tcpdump_pps.push_back(packets / t.seconds);
      tcpdump_rss = std::max(tcpdump_rss, t.max_rss_kb);
      std::printf("  tcpdump  run %d: %7.3f s  %10.0f packets/s  %6.1f MB\n", i + 1, t.seconds,
                  packets / t.seconds, t.max_rss_kb / 1024.0);
    } else {
      std::printf("  tcpdump  run %d: failed (%s)\n", i + 1, describe(t).c_str());
      m.failed = true;
    }
    std::fflush(stdout);
  }

  const std::string records = last_line_with(kaptr_log, "end of capture");
  if (!records.empty()) std::printf("kaptr says: %s\n", records.c_str());
  // The holding area's peak from the counts kaptr logs at exit: the line
  // is read by its words, not its position, so other counts may join it.
  std::string hold_line;
  m.hold = hold_peak(kaptr_log, &hold_line);
  if (m.hold >= 0) {
    std::printf("kaptr says: %s\n", hold_line.c_str());
    std::printf("hold peak: %lld bytes\n", m.hold);
  } else {
    std::printf("hold peak: n/a (kaptr logs no count of its holding area)\n");
  }
  const std::string quic = last_line_with(kaptr_log, "quic (");
  if (!quic.empty()) std::printf("kaptr says: %s\n", quic.c_str());
  if (!kaptr_pps.empty()) {
    const figures f = spread(kaptr_pps);
    m.kaptr_median = f.median;
    std::printf("kaptr:   %10.0f / %10.0f / %10.0f packets/s (min / median / max)\n", f.min,
                f.median, f.max);
    std::printf("kaptr peak memory: %.1f MB (goal: under 128 MB) %s\n", m.kaptr_rss / 1024.0,
                m.kaptr_rss < 128 * 1024 ? "met" : "NOT MET");
  }
  if (!tcpdump_pps.empty()) {
    const figures f = spread(tcpdump_pps);
    m.tcpdump_median = f.median;
    std::printf("tcpdump: %10.0f / %10.0f / %10.0f packets/s (min / median / max), "
                "peak memory %.1f MB\n",
                f.min, f.median, f.max, tcpdump_rss / 1024.0);
  }
  if (!kaptr_pps.empty() && !tcpdump_pps.empty()) {
    m.any = true;
    m.ratio = spread(kaptr_pps).median / spread(tcpdump_pps).median;
    m.worst = spread(kaptr_pps).min / spread(tcpdump_pps).max;
    std::printf("kaptr / tcpdump: %.2f (medians), %.2f (kaptr's slowest against tcpdump's "
                "fastest); goal at least 5: %s\n",
                m.ratio, m.worst, m.ratio >= 5 ? "met" : "NOT MET");
  }
  std::fflush(stdout);
  return m;
}

}  // namespace

int main(int argc, char **argv) {
  const std::string bin = self_dir();
  const std::string build = fs::path(bin).parent_path().string();
  const std::string capture = argc > 1 ? argv[1] : build + "/kaptr-bench-v2.pcap";
  const std::string mixed = argc > 2 ? argv[2] : build + "/kaptr-bench-v6mix.pcap";
  const std::string kaptr = bin + "/kaptr";

  const long long packets = ensure_capture(capture, 0);
  const long long mixed_packets = ensure_capture(mixed, IPV6_SHARE);
  for (const auto &[path, n] : {std::pair{capture, packets}, std::pair{mixed, mixed_packets}}) {
    if (n < 1'000'000) {
      std::fprintf(stderr, "bench_kaptr: %s holds %lld packets\n", path.c_str(), n);
      return 1;
    }
  }
  // Both programs print local times. Without TZ, glibc looks at
  // /etc/localtime again at every localtime() call, which would make the
  // run measure the system's time zone file; a set TZ is read once.
  if (!std::getenv("TZ")) setenv("TZ", "UTC", 1);

  std::printf("== IPv4\n");
  const measured v4 = measure(kaptr, capture, packets, build + "/bench_kaptr.stderr");
  std::printf("== IPv6 mix: the same traffic, %.0f %% of its conversations over IPv6\n",
              IPV6_SHARE * 100);
  const measured v6 = measure(kaptr, mixed, mixed_packets, build + "/bench_kaptr_v6mix.stderr");

  std::printf("== side by side         %14s %14s\n", "IPv4", "IPv6 mix");
  std::printf("kaptr packets/s         %14.0f %14.0f\n", v4.kaptr_median, v6.kaptr_median);
  std::printf("tcpdump packets/s       %14.0f %14.0f\n", v4.tcpdump_median, v6.tcpdump_median);
  std::printf("kaptr / tcpdump         %14.2f %14.2f   goal at least 5: %s\n", v4.ratio,
              v6.ratio, v4.any && v6.any && v4.ratio >= 5 && v6.ratio >= 5 ? "met" : "NOT MET");
  std::printf("slowest against fastest %14.2f %14.2f\n", v4.worst, v6.worst);
  std::printf("kaptr peak memory (MB)  %14.1f %14.1f\n", v4.kaptr_rss / 1024.0,
              v6.kaptr_rss / 1024.0);
  std::printf("kaptr / IPv4 speed      %14s %14.2f\n", "1.00",
              v4.kaptr_median > 0 ? v6.kaptr_median / v4.kaptr_median : 0.0);
  return v4.failed || v6.failed ? 1 : 0;
}
