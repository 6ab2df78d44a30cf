// Fuzz target: the segments of a few connections in any order, with any
// overlaps, retransmissions that say other things, cuts by the capture and
// acknowledgements from the server, through the engine's holding area and
// the parsers' resynchronisation. The segments' bytes come from a stream of
// real requests (HTTP with bodies and chunks, FTP, TLS) or from the input,
// so the parsers meet both what they expect and what they do not.
//
// The input is a list of 7-byte steps:
//   conn(1)  the connection (low 2 bits) and the stream it carries (next 2)
//   kind(1)  0-5: client data; 6: server ACK; 7: FIN both ways; 8: time
//            passes; otherwise client data from the input's own bytes
//   offset(2) length(2) into the stream (length at most 1400)
//   cut(1)   bytes the capture keeps of the payload (0: all)
// Afterwards every held byte must have been given back to the pool.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/engine.h"
#include "flows/hold.h"
#include "kaptr_fuzz_engine.h"
#include "wire/frame.h"

namespace {

std::string build_streams(int which) {
  switch (which) {
    case 0: {
      std::string s;
      for (int i = 0; i < 6; ++i) s += "GET /p" + std::to_string(i) + " HTTP/1.1\r\nHost: a.test\r\nCookie: " +
                                      std::string(200 * i, 'c') + "\r\n\r\n";
      s += "POST /up HTTP/1.1\r\nContent-Length: 700\r\n\r\n" + std::string(700, 'b');
      s += "POST /ch HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1f4;x=y\r\n" + std::string(500, 'k') +
           "\r\n0\r\nT: v\r\n\r\nGET /last HTTP/1.1\r\n\r\n";
      return s;
    }
    case 1:
      return "USER a\r\nAUTH TLS\r\nPASS b\r\nRETR /f1\r\nSTOR up load\r\nRETR f2\r\nQUIT\r\n";
    case 2: {
      std::string s = "\x16\x03\x01\x00\x31\x01\x00\x00\x2d\x03\x03";
      s += std::string(32, '\x11');
      s += std::string("\x00\x00\x02\x13\x01\x01\x00\x00\x00", 9);
      s += std::string(200, '\x17');
      return s;
    }
    default:
      return "GROUP a.b\r\nARTICLE <1@x>\r\nPOST\r\nSubject: s\r\n\r\nbody\r\n.\r\nHEAD 1\r\n";
  }
}

const std::string STREAMS[4] = {build_streams(0), build_streams(1), build_streams(2),
                                build_streams(3)};
const uint16_t PORTS[4] = {80, 21, 443, 119};

void put16(uint8_t *p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void put32(uint8_t *p, uint32_t v) {
  put16(p, v >> 16);
  put16(p + 2, v);
}

// Ethernet + IPv4 + TCP, checksums left zero (the engine does not check them).
size_t tcp_frame(uint8_t *out, bool from_client, int conn, uint16_t server_port, uint32_t seq,
                 uint32_t ack, uint8_t flags, const uint8_t *payload, size_t len) {
  std::memset(out, 0, 54);
  const uint8_t ws[4] = {198, 51, 100, static_cast<uint8_t>(10 + conn)};
  const uint8_t srv[4] = {203, 0, 113, 5};
  out[5] = from_client ? 1 : 2;
  out[11] = from_client ? 2 : 1;
  put16(out + 12, 0x0800);
  uint8_t *ip = out + 14;
  ip[0] = 0x45;
  put16(ip + 2, static_cast<uint32_t>(40 + len));
  ip[8] = 64;
  ip[9] = 6;
  std::memcpy(ip + 12, from_client ? ws : srv, 4);
  std::memcpy(ip + 16, from_client ? srv : ws, 4);
  uint8_t *tcp = ip + 20;
  const uint16_t client_port = static_cast<uint16_t>(40000 + conn);
  put16(tcp, from_client ? client_port : server_port);
  put16(tcp + 2, from_client ? server_port : client_port);
  put32(tcp + 4, seq);
  put32(tcp + 8, ack);
  tcp[12] = 5 << 4;
  tcp[13] = flags;
  put16(tcp + 14, 65535);
  if (len) std::memcpy(tcp + 20, payload, len);
  return 54 + len;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // Nothing is blocked, so nothing is injected.
  kaptr_fuzz::start(kaptr_fuzz::options(
      {.connections = 4, .stream_buffer = 512, .stream_memory = 2048, .hold_bytes = 3000,
       .hold_memory = 8192, .hold_ms = 2000, .quic_connections = 8, .blocked_addresses = 4,
       .radius_pending = 2, .dns_names = 4, .host_blocks = 4}));

  constexpr uint32_t ISN = 0xfffff000u;  // the numbers wrap inside the streams
  int64_t now_us = 1700000000LL * 1000000;
  static uint8_t frame[54 + 1400];
  uint8_t started = 0;
  for (size_t at = 0; at + 7 <= size; at += 7) {
    const uint8_t *step = data + at;
    const int conn = step[0] & 3;
    const std::string &stream = STREAMS[(step[0] >> 2) & 3];
    const uint16_t port = PORTS[(step[0] >> 2) & 3];
    const size_t offset = (static_cast<size_t>(step[2]) << 8 | step[3]) % (stream.size() + 1);
    size_t len = (static_cast<size_t>(step[4]) << 8 | step[5]) % 1401;
    const uint8_t kind = step[1];
    now_us += 1000;
    if (!(started & (1u << conn))) {
      // The handshake, so the stream starts at ISN + 1.
      started |= static_cast<uint8_t>(1u << conn);
      size_t n = tcp_frame(frame, true, conn, port, ISN, 0, TCP_SYN, nullptr, 0);
      engine_frame(now_us, LINK_ETHERNET, frame, n, n);
      n = tcp_frame(frame, false, conn, port, 77, ISN + 1, TCP_SYN | TCP_ACK, nullptr, 0);
      engine_frame(now_us, LINK_ETHERNET, frame, n, n);
    }
    size_t n = 0;
    if (kind <= 5 || kind > 8) {
      const uint8_t *payload;
      if (kind <= 5) {
        if (len > stream.size() - offset) len = stream.size() - offset;
        payload = reinterpret_cast<const uint8_t *>(stream.data()) + offset;
      } else {
        // Other bytes at the same place: a retransmission that lies.
        const size_t rest = size - at - 7;
        if (len > rest) len = rest;
        payload = data + at + 7;
      }
      if (len == 0) continue;
      n = tcp_frame(frame, true, conn, port, ISN + 1 + static_cast<uint32_t>(offset), 78,
                    TCP_ACK, payload, len);
      const size_t keep = step[6] ? 54 + step[6] % (len + 1) : n;
      engine_frame(now_us, LINK_ETHERNET, frame, keep < n ? keep : n, n);
    } else if (kind == 6) {
      n = tcp_frame(frame, false, conn, port, 78, ISN + 1 + static_cast<uint32_t>(offset), TCP_ACK,
                    nullptr, 0);
      engine_frame(now_us, LINK_ETHERNET, frame, n, n);
    } else if (kind == 7) {
      n = tcp_frame(frame, true, conn, port, ISN + 1 + static_cast<uint32_t>(stream.size()), 78,
                    TCP_FIN | TCP_ACK, nullptr, 0);
      engine_frame(now_us, LINK_ETHERNET, frame, n, n);
      n = tcp_frame(frame, false, conn, port, 78, ISN + 2 + static_cast<uint32_t>(stream.size()),
                    TCP_FIN | TCP_ACK, nullptr, 0);
      engine_frame(now_us, LINK_ETHERNET, frame, n, n);
      started &= static_cast<uint8_t>(~(1u << conn));
    } else {
      now_us += static_cast<int64_t>(step[6]) * 100000;
      engine_tick(now_us);
    }
  }
  engine_flush(now_us + 1000000);
  // Every connection ended: nothing may still be held.
  if (hold_in_use() != 0) std::abort();
  engine_stop();
  return 0;
}
