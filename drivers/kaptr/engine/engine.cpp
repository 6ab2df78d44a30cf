// The engine: frames in, records out.
//
// A TCP connection's client bytes are taken strictly in order from its
// start (or from where the driver first saw it). A gap can never be filled
// here, so a segment that starts beyond the next expected byte ends the
// parsing of that connection; bytes seen before are passed over. The
// parsers are run on the segment itself while nothing waits in the
// connection's buffer, and only the unfinished rest of an item is copied,
// so a buffer is held only by connections in the middle of an item.
// Either way a parser never sees more than the buffer's size at once, so
// what fits does not depend on how the sender cut its segments.
#include "engine/engine.h"

#include <cstring>
#include <string_view>

#include "apps/apps.h"
#include "base/byte_cursor.h"
#include "flows/connections.h"
#include "engine/event_records.h"
#include "wire/frame.h"
#include "engine/radius_logins.h"
#include "engine/resets.h"
#include "engine/verdicts.h"
#include "engine/volume_counters.h"

namespace {

constexpr int64_t US_PER_S = 1000000;
constexpr uint8_t CHARGE_FIRST_IS_CLIENT = 2;
constexpr uint16_t PORT_FTP_DATA = 20;
// A buffer's fill is kept in 32 bits.
constexpr size_t STREAM_BUFFER_MAX = size_t{1} << 30;
const uint8_t NO_BYTES[1] = {0};

bool started = false;
engine_options options;
engine_stats totals;  // the counters kept here; the others are gathered on request
engine_stats gathered;
uint8_t local_ip[4];
bool local_known = false;

using stream_parser = int (*)(app_state *, const uint8_t *, size_t, app_item *);

stream_parser parser_for(app_kind kind) {
  switch (kind) {
    case APP_HTTP: return parse_http;
    case APP_TLS: return parse_tls;
    case APP_FTP: return parse_ftp;
    case APP_GOPHER: return parse_gopher;
    case APP_NNTP: return parse_nntp;
    case APP_SOCKS: return parse_socks;
    default: return nullptr;
  }
}

// Sequence numbers compared across the wrap.
bool seq_after(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) > 0; }

void stop_parsing(connection *c) {
  c->parsing = false;
  connection_drop_buffer(c);
}

bool local_client(const connection *c) {
  return local_known && std::memcmp(c->client_ip, local_ip, 4) == 0;
}

// An access record with its verdict; a blocked one resets the connection
// when enforcing. The capturing host's own traffic is not a workstation's.
void send_access(connection *c, char type, std::string_view text, int64_t now_us) {
  if (local_client(c)) return;
  const uint16_t status = verdict_for(c->client_ip, c->client_mac, c->server_ip,
                                      c->has_socks_dest ? c->socks_dest : nullptr);
  device_event ev;
  event_init(&ev, type, status, c->client_ip, c->server_ip, c->client_mac, c->server_port);
  if (type == '$')
    event_send_bytes(&ev, reinterpret_cast<const uint8_t *>(text.data()), text.size());
  else
    event_send_text(&ev, text);
  if (status != KAPTR_PASSED && options.enforce) reset_connection(c, now_us);
}

void send_telnet(connection *c, int64_t now_us) {
  if (!c->telnet_reported) {
    c->telnet_reported = true;
    send_access(c, 'L', {}, now_us);
  }
  stop_parsing(c);  // nothing more to read in a terminal session
}

// After a SOCKS4 request the stream carries the proxied traffic: classify
// it afresh by its destination port, and check its destination too.
//
//   +----+----+----+----+----+----+----+----+----+----+....+----+
//   | VN | CD | DSTPORT |      DSTIP        | USERID       |NULL|
//   +----+----+----+----+----+----+----+----+----+----+....+----+
void socks_request(connection *c, std::string_view request) {
  byte_cursor in(request.data(), request.size());
  in.skip(2);
  const uint16_t port = in.be16();
  uint8_t ip[4];
  in.bytes(ip, 4);
  if (!in.ok()) {
    stop_parsing(c);
    return;
  }
  c->classify_port = port;
  // 0.0.0.x is a SOCKS4a request naming its destination by host name.
  c->has_socks_dest = (ip[0] | ip[1] | ip[2]) != 0;
  if (c->has_socks_dest) std::memcpy(c->socks_dest, ip, 4);
  c->kind = APP_UNKNOWN;
  c->state = app_state{};
}

// Runs the parsers over len bytes of the client's stream; the bytes they
// took. Stops where a parser wants more, or when parsing of the connection
// ends.
size_t parse_stream(connection *c, const uint8_t *buf, size_t len, int64_t now_us) {
  size_t used = 0;
  while (c->parsing && used < len) {
    const uint8_t *p = buf + used;
    const size_t n = len - used;
    if (c->kind == APP_UNKNOWN) {
      app_kind kind = APP_NONE;
      const int r = classify_stream(c->classify_port, p, n, &kind);
      if (r == PARSE_MORE) return used;
      c->kind = r == PARSE_INVALID ? APP_NONE : kind;
      c->state = app_state{};
      continue;
    }
    if (c->kind == APP_TELNET) {
      send_telnet(c, now_us);
      return used;
    }
    const stream_parser parse = parser_for(c->kind);
    if (!parse) {
      stop_parsing(c);
      return used;
    }
    app_item item;
    const int r = parse(&c->state, p, n, &item);
    if (r == PARSE_MORE) return used;
    // A parser that takes nothing or more than it was given would loop or
    // run off the buffer: treat it as the end of what can be read.
    if ((r != PARSE_FOUND && r != PARSE_SKIP) || item.consumed == 0 || item.consumed > n) {
      stop_parsing(c);
      return used;
    }
    if (r == PARSE_FOUND) {
      send_access(c, item.type, item.text, now_us);
      if (item.type == '$') socks_request(c, item.text);
    }
    used += item.consumed;
  }
  return used;
}

// An item that does not fit the buffer ends the connection's parsing.
void item_too_long(connection *c) {
  ++totals.stream_dropped;
  stop_parsing(c);
}

// New in-order client bytes into the parsers.
void feed(connection *c, const uint8_t *data, size_t len, int64_t now_us) {
  const size_t limit = connection_buffer_size();
  if (limit == 0) {
    item_too_long(c);
    return;
  }
  while (len > 0 && c->parsing) {
    if (c->buffered == 0) {
      const size_t window = len < limit ? len : limit;
      const size_t used = parse_stream(c, data, window, now_us);
      if (!c->parsing) return;
      if (used > 0) {
        data += used;
        len -= used;
        continue;
      }
      if (window == limit) {
        item_too_long(c);
        return;
      }
      // The start of an item, all that is here: keep it for the rest.
      uint8_t *buf = connection_buffer(c);
      if (!buf) {
        item_too_long(c);
        return;
      }
      std::memcpy(buf, data, len);
      c->buffered = static_cast<uint32_t>(len);
      return;
    }
    uint8_t *buf = connection_buffer(c);
    const size_t room = limit - c->buffered;
    const size_t take = len < room ? len : room;
    std::memcpy(buf + c->buffered, data, take);
    c->buffered += static_cast<uint32_t>(take);
    data += take;
    len -= take;
    const size_t used = parse_stream(c, buf, c->buffered, now_us);
    if (!c->parsing) return;
    if (used == 0 && c->buffered == limit) {
      item_too_long(c);
      return;
    }
    std::memmove(buf, buf + used, c->buffered - used);
    c->buffered -= static_cast<uint32_t>(used);
    if (c->buffered == 0) connection_drop_buffer(c);
  }
}

// A client segment's payload, starting at sequence number data_seq.
void client_data(connection *c, const frame_view *f, uint32_t data_seq, int64_t now_us) {
  if (!c->parsing) return;
  if (!c->seq_known) {
    c->parse_next = data_seq;
    c->seq_known = true;
  }
  const int32_t offset = static_cast<int32_t>(c->parse_next - data_seq);
  if (offset < 0) {
    ++totals.out_of_order;  // a gap: what follows can never be read in order
    stop_parsing(c);
    return;
  }
  const size_t skip = static_cast<size_t>(offset);
  if (skip >= f->payload_wire) return;  // a retransmission of bytes already read
  if (skip > 0) ++totals.out_of_order;  // overlapping: only its new part is read
  c->parse_next = data_seq + static_cast<uint32_t>(f->payload_wire);
  if (f->payload_len > skip) feed(c, f->payload + skip, f->payload_len - skip, now_us);
  // The capture kept only the start of the segment. Bytes the parser was
  // going to pass over anyway (a request body) are not missed; any others
  // are a gap.
  const size_t present = f->payload_len > skip ? f->payload_len : skip;
  const size_t missing = f->payload_wire - present;
  if (missing == 0 || !c->parsing) return;
  if (c->buffered == 0 && c->state.skip >= missing) {
    c->state.skip -= missing;
  } else {
    ++totals.stream_dropped;  // what the capture cut off cannot be read
    stop_parsing(c);
  }
}

// The handshake is complete: a terminal session is known by its port
// alone, before either end has typed anything.
void on_handshake(connection *c, int64_t now_us) {
  if (!c->parsing || c->kind != APP_UNKNOWN) return;
  app_kind kind = APP_NONE;
  if (classify_stream(c->classify_port, NO_BYTES, 0, &kind) > 0 && kind == APP_TELNET) {
    c->kind = APP_TELNET;
    send_telnet(c, now_us);
  }
}

// The connection ended: its charge figures go out. An entry still under
// a reset check stays until the check is settled.
void end_connection(connection *c) {
  device_event ev;
  event_init(&ev, 'N', KAPTR_PASSED, c->client_ip, c->server_ip, c->client_mac, c->server_port);
  const uint64_t bytes = c->bytes[0] + c->bytes[1];
  event_send(&ev, event_put_charge(&ev, c->client_ip, c->server_ip, CHARGE_FIRST_IS_CLIENT,
                                   application_id(c->server_port), c->server_port,
                                   c->frames[0] + c->frames[1], static_cast<uint32_t>(bytes)));
  if (c->reset_checking) {
    c->ended = true;
    stop_parsing(c);
    connection_retire(c);
  } else {
    connection_release(c);
  }
}

void copy_mac(uint8_t to[6], const uint8_t from[6]) {
  static const uint8_t zero[6] = {};
  if (std::memcmp(from, zero, 6) != 0) std::memcpy(to, from, 6);
}

// One TCP segment; the kind of its connection's stream, for the volume
// counters.
app_kind tcp_segment(const frame_view *f, size_t wire_len, int64_t now_us) {
  const bool syn = f->tcp_flags & TCP_SYN, ack = f->tcp_flags & TCP_ACK;
  const bool fin = f->tcp_flags & TCP_FIN, rst = f->tcp_flags & TCP_RST;
  bool from_client = false;
  connection *c = connection_find(f->src_ip, f->src_port, f->dst_ip, f->dst_port, &from_client);

  if (c && c->ended) {
    if (!syn) {
      // Reported and reset: only watched for data that should not come.
      const app_kind kind = c->kind;
      if (f->payload_wire > 0 && reset_saw_payload(c, now_us)) connection_release(c);
      return kind;
    }
    // The four-tuple starts over.
    reset_forget(c);
    connection_release(c);
    c = nullptr;
  }
  if (!c) {
    // A connection opens with its client's SYN or, first seen in
    // mid-stream, with data; then the side on the lower (well-known) port
    // is the server. A SYN-ACK alone does not open one: its data follows.
    // An active FTP data connection is the one opened by the server (from
    // port 20) toward the workstation that asked for it: that workstation
    // is its client, to be charged.
    if (rst || (syn && ack) || (!syn && f->payload_wire == 0)) return APP_UNKNOWN;
    if (syn)
      from_client = f->src_port != PORT_FTP_DATA || f->dst_port == PORT_FTP_DATA;
    else
      from_client = f->src_port >= f->dst_port;
    c = from_client ? connection_create(f->src_ip, f->src_port, f->dst_ip, f->dst_port, now_us)
                    : connection_create(f->dst_ip, f->dst_port, f->src_ip, f->src_port, now_us);
    if (!c) {
      ++totals.connections_dropped;
      return APP_UNKNOWN;
    }
  }

  const int side = from_client ? 0 : 1;
  ++c->frames[side];
  c->bytes[side] += wire_len;
  connection_touch(c, now_us);
  copy_mac(from_client ? c->client_mac : c->server_mac, f->src_mac);
  copy_mac(from_client ? c->server_mac : c->client_mac, f->dst_mac);
  if (c->reset_checking && f->payload_wire > 0) reset_saw_payload(c, now_us);

  const uint32_t data_seq = f->seq + (syn ? 1 : 0);
  const uint32_t end = data_seq + static_cast<uint32_t>(f->payload_wire) + (fin ? 1 : 0);
  if (from_client) {
    if (syn) {
      c->client_syn = true;
      if (!c->seq_known) {
        c->parse_next = data_seq;
        c->seq_known = true;
      }
    }
    if (!c->client_next_known || seq_after(end, c->client_next)) c->client_next = end;
    c->client_next_known = true;
    if (ack && (!c->client_ack_known || seq_after(f->ack, c->client_ack))) {
      c->client_ack = f->ack;
      c->client_ack_known = true;
    }
    if (!syn && ack && c->server_syn && !c->handshake_done) {
      c->handshake_done = true;
      on_handshake(c, now_us);
    }
    if (f->payload_wire > 0) client_data(c, f, data_seq, now_us);
    if (fin) c->client_fin = true;
  } else {
    if (syn) c->server_syn = true;
    if (!c->server_next_known || seq_after(end, c->server_next)) c->server_next = end;
    c->server_next_known = true;
    if (fin) c->server_fin = true;
  }
  const app_kind kind = c->kind;
  if (rst || (c->client_fin && c->server_fin)) end_connection(c);
  return kind;
}

void gather() {
  gathered = totals;
  gathered.records = events_sent();
  gathered.radius_dropped = radius_dropped();
  const reset_counts *r = reset_statistics();
  gathered.blocks_sent = r->sent;
  gathered.blocks_held = r->held;
  gathered.blocks_failed = r->failed;
  gathered.inject_failed = r->inject_failed;
}

}  // namespace

int engine_start(const engine_options *o) {
  engine_stop();
  if (!o || o->limits.stream_buffer > STREAM_BUFFER_MAX) return 0;
  options = *o;
  const engine_limits &l = options.limits;
  if (!connections_start(l.connections, l.stream_buffer, l.stream_memory) ||
      !verdicts_start(l.blocked_addresses) || !radius_start(l.radius_pending)) {
    connections_stop();
    verdicts_stop();
    radius_stop();
    return 0;
  }
  events_start(options.sink, options.context);
  resets_start(&options);
  volume_reset();
  totals = engine_stats{};
  local_known = false;
  started = true;
  return 1;
}

void engine_stop() {
  if (!started) return;
  started = false;
  connections_stop();
  verdicts_stop();
  radius_stop();
  resets_stop();
  events_stop();
}

void engine_frame(int64_t time_us, int link_type, const uint8_t *frame, size_t caplen,
                  size_t wire_len) {
  if (!started) return;
  ++totals.frames;
  totals.bytes += wire_len;
  volume_count(VOLUME_ALL, wire_len);
  frame_view f;
  const int r = decode_frame(link_type, frame, caplen, &f);
  if (r == FRAME_MALFORMED) {
    ++totals.malformed;
    return;
  }
  // An IPv4 datagram that is not TCP or UDP still counts as IP.
  if (r == FRAME_OK || f.ip_bytes > 0) volume_count(VOLUME_IP, wire_len);
  if (r != FRAME_OK) return;

  bool web_stream = false;
  if (f.protocol == IPPROTO_TCP_NUM) {
    const app_kind kind = tcp_segment(&f, wire_len, time_us);
    web_stream = kind == APP_HTTP || kind == APP_TLS;
  } else if (f.protocol == IPPROTO_UDP_NUM && radius_port(&f)) {
    radius_datagram(&f, time_us);
  }
  const volume_class what = volume_class_of(&f, web_stream);
  if (what != VOLUME_ALL) volume_count(what, wire_len);
}

void engine_address(const device_address *record) {
  if (started && verdict_address(record) < 0) ++totals.addresses_dropped;
}

void engine_local_address(const uint8_t address[4]) {
  std::memcpy(local_ip, address, 4);
  local_known = (address[0] | address[1] | address[2] | address[3]) != 0;
}

void engine_quarter() {
  if (started) volume_send();
}

void engine_tick(int64_t time_us) {
  if (!started) return;
  const int64_t idle_us = static_cast<int64_t>(options.idle_timeout_s) * US_PER_S;
  while (connection *c = connection_oldest()) {
    if (time_us - c->last_us < idle_us) break;
    end_connection(c);
  }
  resets_settle(time_us, false);
  radius_expire(time_us);
}

void engine_flush(int64_t time_us) {
  if (!started) return;
  while (connection *c = connection_oldest()) end_connection(c);
  resets_settle(time_us, true);
}

const engine_stats *engine_statistics() {
  gather();
  return &gathered;
}
