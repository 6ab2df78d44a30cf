// The client's stream, in order.
//
// Bytes at the next expected sequence number go to the parsers; a segment
// beyond it waits in the holding area until the hole before it is filled
// by the missing segment or its retransmission. A hole is given up when the
// server acknowledges past it (the capture missed bytes the server has), when
// it stays open longer than hold_ms, when the connection's share of the
// holding area is full, or when the connection ends. The parser is then told
// of the gap: inside a body it was passing over, the gap is passed over too;
// anywhere else it resynchronises at the next item's start.
//
// The parsers are run on the segment itself while nothing waits in the
// connection's buffer, and only the unfinished rest of an item is copied,
// so a buffer is held only by connections in the middle of an item. An
// item as long as the buffer is read as far as it goes (the parser is told
// it was cut); one that gives nothing even then is dropped and the parser
// resynchronises after it.
#include "engine/streams.h"

#include <cstring>
#include <string_view>

#include "apps/apps.h"
#include "base/byte_cursor.h"
#include "engine/access.h"

namespace {

const uint8_t NO_BYTES[1] = {0};

engine_stats *counts = nullptr;
size_t hold_cap = 0;
int64_t hold_us = 0;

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

void stop_parsing(connection *c) {
  c->parsing = false;
  connection_drop_buffer(c);
  hold_clear(&c->held);
  connection_hole_closed(c);
}

void send_telnet(connection *c, int64_t now_us) {
  if (!c->telnet_reported) {
    c->telnet_reported = true;
    access_send(c, 'L', {}, now_us);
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

app_kind kind_by_port(uint16_t port) {
  switch (port) {
    case 80: case 8000: case 8080: case 3128: return APP_HTTP;
    case 443: return APP_TLS;
    case 21: return APP_FTP;
    case 119: return APP_NNTP;
    default: return APP_NONE;
  }
}

void start_resync(connection *c, bool line_start) {
  if (!c->resyncing) ++counts->resyncs;
  c->resyncing = true;
  c->resync_line_start = line_start;
}

// Runs the parsers over len bytes of the client's stream; the bytes they
// took. Stops where a parser wants more, or when parsing of the connection
// ends. cut: the last item in buf gets no more bytes here.
size_t parse_stream(connection *c, const uint8_t *buf, size_t len, bool cut, int64_t now_us) {
  size_t used = 0;
  while (c->parsing && used < len) {
    const uint8_t *p = buf + used;
    const size_t n = len - used;
    if (c->resyncing) {
      const bool line_start = used > 0 ? buf[used - 1] == '\n' : c->resync_line_start;
      size_t at = 0;
      const int r = app_resync(c->kind, p, n, line_start, &at);
      if (r == PARSE_INVALID) {
        stop_parsing(c);
        return used;
      }
      if (r == PARSE_FOUND) {
        c->resyncing = false;
        c->state = app_state{};
        used += at;
        continue;
      }
      if (cut && at == 0) at = n;  // a start longer than the buffer: none
      if (at > 0) c->resync_line_start = p[at - 1] == '\n';
      return used + at;
    }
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
    c->state.cut = cut;
    const int r = parse(&c->state, p, n, &item);
    c->state.cut = false;
    if (r == PARSE_MORE) return used;
    if (r == PARSE_SECURED) {
      ++counts->encrypted;
      stop_parsing(c);
      return used;
    }
    // A parser that takes nothing or more than it was given would loop or
    // run off the buffer: treat it as the end of what can be read.
    if ((r != PARSE_FOUND && r != PARSE_SKIP) || item.consumed == 0 || item.consumed > n) {
      stop_parsing(c);
      return used;
    }
    if (r == PARSE_FOUND) {
      if (cut && c->kind == APP_HTTP) ++counts->heads_cut;
      access_send(c, item.type, item.text, now_us, item.host);
      if (item.type == '$') socks_request(c, item.text);
    }
    used += item.consumed;
  }
  return used;
}

// The item at buf fills the buffer: read what the parser can of it; when
// it can read nothing, the item is dropped and the parser resynchronises
// after it. The bytes taken.
size_t full_item(connection *c, const uint8_t *buf, size_t len, int64_t now_us) {
  const size_t used = parse_stream(c, buf, len, true, now_us);
  if (!c->parsing || used > 0) return used;
  ++counts->stream_dropped;
  start_resync(c, false);
  return len;
}

// New in-order client bytes into the parsers.
void feed(connection *c, const uint8_t *data, size_t len, int64_t now_us) {
  const size_t limit = connection_buffer_size();
  if (limit == 0) {
    ++counts->stream_dropped;
    stop_parsing(c);
    return;
  }
  while (len > 0 && c->parsing) {
    if (c->buffered == 0) {
      const size_t window = len < limit ? len : limit;
      size_t used = parse_stream(c, data, window, false, now_us);
      if (!c->parsing) return;
      if (used == 0 && window == limit) used = full_item(c, data, window, now_us);
      if (!c->parsing) return;
      if (used > 0) {
        data += used;
        len -= used;
        continue;
      }
      // The start of an item, all that is here: keep it for the rest.
      uint8_t *buf = connection_buffer(c);
      if (!buf) {
        ++counts->stream_dropped;
        start_resync(c, false);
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
    size_t used = parse_stream(c, buf, c->buffered, false, now_us);
    if (!c->parsing) return;
    if (used == 0 && c->buffered == limit) used = full_item(c, buf, c->buffered, now_us);
    if (!c->parsing) return;
    std::memmove(buf, buf + used, c->buffered - used);
    c->buffered -= static_cast<uint32_t>(used);
    if (c->buffered == 0) connection_drop_buffer(c);
  }
}

// gap bytes of the stream will never come. The unfinished item in the
// buffer is read as far as it goes; then the parser goes on in step (the
// gap fell in bytes it was passing over) or resynchronises.
void stream_gap(connection *c, uint64_t gap, int64_t now_us) {
  bool lost_item = false;
  if (c->buffered > 0) {
    const size_t used = parse_stream(c, connection_buffer(c), c->buffered, true, now_us);
    if (!c->parsing) return;
    lost_item = used < c->buffered;
    connection_drop_buffer(c);
  }
  if (c->resyncing) {
    c->resync_line_start = true;  // the bytes after a gap may start a line
    return;
  }
  if (c->kind == APP_UNKNOWN) {
    // Its first bytes are lost: what it carries is told by its port, and
    // its next item is looked for as that protocol's.
    c->kind = kind_by_port(c->classify_port);
    c->state = app_state{};
    if (c->kind == APP_NONE) {
      stop_parsing(c);
      return;
    }
    start_resync(c, true);
    return;
  }
  if (!lost_item && app_gap(c->kind, &c->state, gap)) return;
  start_resync(c, true);
}

// The first run held, when nothing is missing before it: its new bytes
// are read. false when it lies beyond a hole (or nothing is held).
bool read_front(connection *c, int64_t now_us) {
  uint32_t seq = 0;
  const uint8_t *data = nullptr;
  size_t len = 0;
  if (!hold_front(&c->held, &seq, &data, &len)) return false;
  const int32_t offset = static_cast<int32_t>(seq - c->parse_next);
  if (offset > 0) return false;
  const size_t skip = static_cast<size_t>(-static_cast<int64_t>(offset));
  if (skip < len) {
    c->parse_next = seq + static_cast<uint32_t>(len);
    feed(c, data + skip, len - skip, now_us);
  }
  hold_pop(&c->held);
  return true;
}

void holes_changed(connection *c, bool any_read, int64_t now_us) {
  if (c->held.bytes == 0 || !c->parsing) {
    connection_hole_closed(c);
  } else if (any_read) {
    // What is held now lies beyond a newer hole.
    c->held.since_us = now_us;
    connection_hole_opened(c);
  }
}

// Reads what is held that now follows in order.
void drain(connection *c, int64_t now_us) {
  bool filled = false;
  while (c->parsing && read_front(c, now_us)) filled = true;
  if (filled) ++counts->holes_filled;
  holes_changed(c, filled, now_us);
}

// Gives up the holes before until (every hole when all is set): each is a
// gap for the parser, and what is held after it is read.
void give_up(connection *c, bool all, uint32_t until, int64_t now_us) {
  bool any = false;
  uint32_t seq = 0;
  const uint8_t *data = nullptr;
  size_t len = 0;
  while (c->parsing && hold_front(&c->held, &seq, &data, &len)) {
    if (!all && static_cast<int32_t>(until - c->parse_next) <= 0) break;
    const int32_t offset = static_cast<int32_t>(seq - c->parse_next);
    if (offset > 0) {
      // Bytes past until may still come: only the hole's part before it goes.
      const uint32_t to = !all && static_cast<int32_t>(seq - until) > 0 ? until : seq;
      ++counts->holes_given_up;
      const uint32_t gap = to - c->parse_next;
      c->parse_next = to;
      stream_gap(c, gap, now_us);
      if (!c->parsing) break;
      any = true;
      if (to != seq) break;
    }
    while (c->parsing && read_front(c, now_us)) {
    }
    any = true;
  }
  holes_changed(c, any, now_us);
}

// The segment's bytes from skip on, in order: the parsers read them.
void read_segment(connection *c, const frame_view *f, uint32_t data_seq, size_t skip,
                  int64_t now_us) {
  c->parse_next = data_seq + static_cast<uint32_t>(f->payload_wire);
  if (f->payload_len > skip) feed(c, f->payload + skip, f->payload_len - skip, now_us);
  // The capture kept only the start of the segment: what it cut off is a
  // gap (nothing lost when the parser was passing over a body).
  const size_t present = f->payload_len > skip ? f->payload_len : skip;
  const size_t missing = f->payload_wire - present;
  if (missing == 0 || !c->parsing) return;
  const bool resyncing = c->resyncing;
  stream_gap(c, missing, now_us);
  if (c->resyncing && !resyncing) ++counts->stream_dropped;
}

}  // namespace

void streams_start(const engine_limits *limits, engine_stats *totals) {
  counts = totals;
  hold_cap = limits->hold_bytes;
  hold_us = static_cast<int64_t>(limits->hold_ms) * 1000;
}

void stream_client_data(connection *c, const frame_view *f, uint32_t data_seq, int64_t now_us) {
  if (!c->parsing) return;
  if (!c->seq_known) {
    c->parse_next = data_seq;
    c->seq_known = true;
  }
  const int32_t offset = static_cast<int32_t>(data_seq - c->parse_next);
  if (offset > 0) {
    // Beyond a hole: held until the hole is filled or given up.
    ++counts->out_of_order;
    const bool was_empty = c->held.bytes == 0;
    if (was_empty) c->held.since_us = now_us;
    if (hold_insert(&c->held, c->parse_next, data_seq, f->payload, f->payload_len, hold_cap) ==
        HOLD_FULL) {
      ++counts->hold_full;
      give_up(c, true, 0, now_us);
      if (!c->parsing) return;
      // What is held is read; this segment follows after a hole of its own.
      if (static_cast<int32_t>(data_seq - c->parse_next) > 0) {
        ++counts->holes_given_up;
        const uint32_t gap = data_seq - c->parse_next;
        c->parse_next = data_seq;
        stream_gap(c, gap, now_us);
        if (!c->parsing) return;
      }
      stream_client_data(c, f, data_seq, now_us);
      return;
    }
    if (c->held.bytes == 0) return;  // nothing new (all held already)
    if (was_empty) connection_hole_opened(c);
    if (now_us - c->held.since_us >= hold_us) give_up(c, true, 0, now_us);
    return;
  }
  const size_t skip = static_cast<size_t>(-static_cast<int64_t>(offset));
  if (skip >= f->payload_wire) return;  // a retransmission of bytes already read
  if (skip > 0) ++counts->out_of_order;  // overlapping: only its new part is read
  if (c->held.bytes > 0 && f->payload_len == f->payload_wire &&
      hold_insert(&c->held, c->parse_next, data_seq, f->payload, f->payload_len, hold_cap) ==
          HOLD_KEPT) {
    // Bytes held already were there first: this copy only fills around them.
    drain(c, now_us);
    return;
  }
  read_segment(c, f, data_seq, skip, now_us);
  if (c->parsing && c->held.bytes > 0) drain(c, now_us);
}

void stream_server_ack(connection *c, uint32_t ack, int64_t now_us) {
  if (!c->parsing || c->held.bytes == 0) return;
  if (static_cast<int32_t>(ack - c->parse_next) > 0) give_up(c, false, ack, now_us);
}

void stream_handshake(connection *c, int64_t now_us) {
  if (!c->parsing || c->kind != APP_UNKNOWN) return;
  app_kind kind = APP_NONE;
  if (classify_stream(c->classify_port, NO_BYTES, 0, &kind) > 0 && kind == APP_TELNET) {
    c->kind = APP_TELNET;
    send_telnet(c, now_us);
  }
}

void stream_end(connection *c, int64_t now_us) {
  if (c->parsing && c->held.bytes > 0) give_up(c, true, 0, now_us);
  stop_parsing(c);
}

void streams_tick(int64_t now_us) {
  while (connection *c = connection_oldest_hole()) {
    if (now_us - c->held.since_us < hold_us) break;
    give_up(c, true, 0, now_us);
    connection_hole_closed(c);  // whatever is left, it is not waited for
  }
}
