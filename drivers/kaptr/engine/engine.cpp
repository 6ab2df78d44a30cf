// The engine: frames in, records out. TCP segments find their connection
// and go to its stream (streams.cpp); RADIUS datagrams to the pending
// logins; every frame is counted.
#include "engine/engine.h"

#include <cstring>
#include <string_view>

#include "apps/apps.h"
#include "engine/access.h"
#include "engine/event_records.h"
#include "engine/host_blocks.h"
#include "engine/hosts.h"
#include "engine/quic_access.h"
#include "engine/radius_logins.h"
#include "engine/resets.h"
#include "engine/streams.h"
#include "engine/verdicts.h"
#include "engine/volume_counters.h"
#include "flows/connections.h"
#include "wire/frame.h"

namespace {

constexpr int64_t US_PER_S = 1000000;
constexpr uint8_t CHARGE_FIRST_IS_CLIENT = 2;
constexpr uint16_t PORT_FTP_DATA = 20;
constexpr uint16_t PORT_DNS = 53;
// A buffer's fill is kept in 32 bits.
constexpr size_t STREAM_BUFFER_MAX = size_t{1} << 30;

bool started = false;
engine_options options;
engine_stats totals;  // the counters kept here; the others are gathered on request
engine_stats gathered;

// The connection ended: its charge figures go out. An entry still under
// a reset check stays until the check is settled.
void end_connection(connection *c, int64_t now_us) {
  stream_end(c, now_us);
  const event_head h{'N', KAPTR_PASSED, &c->client_ip, &c->server_ip, c->client_mac,
                     c->server_port};
  const uint64_t bytes = c->bytes[0] + c->bytes[1];
  event_send_access_charge(h, CHARGE_FIRST_IS_CLIENT, application_id(c->server_port),
                           c->frames[0] + c->frames[1], static_cast<uint32_t>(bytes));
  if (c->reset_checking) {
    c->ended = true;
    connection_retire(c);
  } else {
    connection_release(c);
  }
}

constexpr int64_t EVICT_IDLE_US = 30 * US_PER_S;
constexpr size_t SOURCE_SHARE_MIN = 16, OUTSIDE_SHARE_MIN = 4;
size_t source_share = 0, outside_share = 0;

void forget(connection *c) {
  if (c->reset_checking) reset_forget(c);
  connection_release(c);
}

// A new entry for a connection. Once half the table is taken, a client
// over its share is refused, so that one host (above all one outside the
// network) cannot take the table from every workstation. A full table makes
// room: the oldest half-open entry goes without a record (it carried
// nothing), else the oldest open one idle for EVICT_IDLE_US ends as usual.
connection *open_connection(const ip_address &client_ip, uint16_t client_port,
                            const ip_address &server_ip, uint16_t server_port, int64_t now_us) {
  if (connections_in_use() * 2 >= connections_capacity()) {
    const size_t share = access_same_network(client_ip) ? source_share : outside_share;
    if (connection_source_count(client_ip) >= share) {
      ++totals.refused_source;
      ++totals.connections_dropped;
      return nullptr;
    }
  }
  connection *c = connection_create(client_ip, client_port, server_ip, server_port, now_us);
  if (c) return c;
  if (connection *old = connection_oldest_half_open()) {
    ++totals.evicted_half_open;
    forget(old);
  } else if ((old = connection_oldest()) && now_us - old->last_us >= EVICT_IDLE_US) {
    ++totals.evicted_idle;
    end_connection(old, now_us);
  }
  c = connection_create(client_ip, client_port, server_ip, server_port, now_us);
  if (!c) {
    ++totals.refused_full;
    ++totals.connections_dropped;
  }
  return c;
}

// Sequence numbers compared across the wrap.
bool seq_after(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) > 0; }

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
    c = from_client ? open_connection(f->src_ip, f->src_port, f->dst_ip, f->dst_port, now_us)
                    : open_connection(f->dst_ip, f->dst_port, f->src_ip, f->src_port, now_us);
    if (!c) return APP_UNKNOWN;
  }

  const int side = from_client ? 0 : 1;
  ++c->frames[side];
  c->bytes[side] += wire_len;
  if (f->payload_wire > 0) connection_opened(c);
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
      connection_opened(c);
      stream_handshake(c, now_us);
    }
    if (f->payload_wire > 0) stream_client_data(c, f, data_seq, now_us);
    if (fin) c->client_fin = true;
  } else {
    if (syn) c->server_syn = true;
    if (ack) stream_server_ack(c, f->ack, now_us);
    if (!c->server_next_known || seq_after(end, c->server_next)) c->server_next = end;
    c->server_next_known = true;
    if (fin) c->server_fin = true;
  }
  const app_kind kind = c->kind;
  if (rst || (c->client_fin && c->server_fin)) end_connection(c, now_us);
  return kind;
}

void gather() {
  gathered = totals;
  gathered.records = events_sent();
  gathered.hold_peak = hold_peak();
  gathered.radius_dropped = radius_dropped();
  const reset_counts *r = reset_statistics();
  gathered.blocks_sent = r->sent;
  gathered.blocks_held = r->held;
  gathered.blocks_failed = r->failed;
  gathered.inject_failed = r->inject_failed;
  const quic_counts *q = quic_statistics();
  gathered.quic_connections = q->connections;
  gathered.quic_dropped = q->dropped;
  gathered.quic_blocks_sent = q->blocks_sent;
  gathered.quic_blocks_held = q->blocks_held;
  gathered.quic_blocks_failed = q->blocks_failed;
  gathered.inject_failed += q->inject_failed;
}

}  // namespace

int engine_start(const engine_options *o) {
  engine_stop();
  if (!o || o->limits.stream_buffer > STREAM_BUFFER_MAX) return 0;
  options = *o;
  const engine_limits &l = options.limits;
  source_share = l.source_share ? l.source_share : l.connections / 8;
  if (source_share < SOURCE_SHARE_MIN) source_share = SOURCE_SHARE_MIN;
  outside_share = l.outside_share ? l.outside_share : l.connections / 64;
  if (outside_share < OUTSIDE_SHARE_MIN) outside_share = OUTSIDE_SHARE_MIN;
  if (!connections_start(l.connections, l.stream_buffer, l.stream_memory, l.hold_memory) ||
      !verdicts_start(l.blocked_addresses) || !radius_start(l.radius_pending) ||
      !quic_start(&options) ||
      !hosts_start(l.dns_names, l.host_blocks, options.host_records)) {
    hosts_stop();
    connections_stop();
    verdicts_stop();
    radius_stop();
    quic_stop();
    return 0;
  }
  events_start(options.sink, options.context);
  resets_start(&options);
  volume_reset();
  totals = engine_stats{};
  access_start(options.enforce);
  streams_start(&options.limits, &totals);
  started = true;
  return 1;
}

void engine_stop() {
  if (!started) return;
  started = false;
  connections_stop();
  verdicts_stop();
  radius_stop();
  quic_stop();
  hosts_stop();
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
  // A datagram that is not TCP or UDP still counts as IP.
  if (f.ipv6) ++totals.ipv6_frames;
  if (r == FRAME_OK || f.ip_bytes > 0) volume_count(VOLUME_IP, wire_len);
  if (r != FRAME_OK) return;

  bool web_stream = false;
  if (f.protocol == IPPROTO_TCP_NUM) {
    const app_kind kind = tcp_segment(&f, wire_len, time_us);
    web_stream = kind == APP_HTTP || kind == APP_TLS;
  } else if (f.protocol == IPPROTO_UDP_NUM && radius_port(&f)) {
    // Logins are keyed by the IPv4 Framed-IP-Address: RADIUS over IPv6 is
    // passed over.
    if (!f.ipv6) radius_datagram(&f, time_us);
  } else if (f.protocol == IPPROTO_UDP_NUM && f.src_port == PORT_DNS) {
    hosts_dns_datagram(&f, time_us);
  } else if (f.protocol == IPPROTO_UDP_NUM) {
    quic_datagram(&f, time_us);
  }
  const volume_class what = volume_class_of(&f, web_stream);
  if (what != VOLUME_ALL) volume_count(what, wire_len);
}

void engine_address(const device_address *record) {
  if (started && verdict_address(record) < 0) ++totals.addresses_dropped;
}

void engine_address6(const device_address6 *record) {
  if (started && verdict_address6(record) < 0) ++totals.addresses_dropped;
}

void engine_host_block(const device_host_block *record) {
  if (started && host_blocks_record(record) != 1) ++totals.host_blocks_dropped;
}

void engine_local_address(const uint8_t address[4]) {
  access_local_address(address);
}

void engine_quarter() {
  if (started) volume_send();
}

void engine_tick(int64_t time_us) {
  if (!started) return;
  // A connection that never got going ends without a record: a flood of
  // SYNs would otherwise become as many charge records.
  const int64_t half_open_us = static_cast<int64_t>(options.limits.half_open_s) * US_PER_S;
  while (connection *c = connection_oldest_half_open()) {
    if (time_us - c->last_us < half_open_us) break;
    forget(c);
  }
  const int64_t idle_us = static_cast<int64_t>(options.idle_timeout_s) * US_PER_S;
  while (connection *c = connection_oldest()) {
    if (time_us - c->last_us < idle_us) break;
    end_connection(c, time_us);
  }
  streams_tick(time_us);
  resets_settle(time_us, false);
  radius_expire(time_us);
  quic_tick(time_us);
}

void engine_flush(int64_t time_us) {
  if (!started) return;
  while (connection *c = connection_oldest()) end_connection(c, time_us);
  while (connection *c = connection_oldest_half_open()) end_connection(c, time_us);
  resets_settle(time_us, true);
  quic_tick(INT64_MAX);  // every QUIC check settled, every connection ended
}

const engine_stats *engine_statistics() {
  gather();
  return &gathered;
}
