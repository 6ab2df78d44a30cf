// A connection's client stream into the parsers: reassembled in order from
// segments that come in any order, lost, cut by the capture or sent twice.
#pragma once
#include <cstdint>

#include "engine/engine.h"
#include "flows/connections.h"
#include "wire/frame.h"

// The limits, and the counts the stream keeps (out-of-order, stream,
// holes, resyncs, holding area, heads cut, encrypted) in totals.
void streams_start(const engine_limits *limits, engine_stats *totals);

// A client segment's payload, starting at sequence number data_seq.
void stream_client_data(connection *c, const frame_view *f, uint32_t data_seq, int64_t now_us);
// The server acknowledged the client's bytes up to ack: holes before it
// were lost by the capture, not by the network, and are given up now.
void stream_server_ack(connection *c, uint32_t ack, int64_t now_us);
// The handshake is complete: a terminal session is known by its port.
void stream_handshake(connection *c, int64_t now_us);
// The connection ends: what is held is read after its holes.
void stream_end(connection *c, int64_t now_us);
// Holes open longer than the limit are given up.
void streams_tick(int64_t now_us);
