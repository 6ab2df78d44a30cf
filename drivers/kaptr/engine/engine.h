// The driver's core: every captured frame in, the monitor's event records
// out. It keeps the connection table (a fixed number of connections, each
// with a bounded buffer of what its workstation sent), runs the
// application parsers, gives each access its verdict from the address
// records the monitor sent, and, with enforcement on, resets blocked
// connections. It does no input or output of its own: records go to a
// sink and injected frames to an inject function that the caller provides.
#pragma once
#include <cstddef>
#include <cstdint>

#include "proto/device_records.h"

// The statuses of access records: 21 passed; the others blocked, and why.
enum : uint16_t {
  KAPTR_PASSED = 21,
  KAPTR_BLOCKED_SITE = 22,     // the server is blocked (DEV_SITE_BLOCK)
  KAPTR_BLOCKED_CLIENT = 23,   // the workstation is restricted (level bit 2)
  KAPTR_LOGIN_REQUIRED = 24,   // the workstation needs a login it does not have (level bit 1)
};

struct engine_limits {
  size_t connections = 65536;      // connection table entries
  size_t stream_buffer = 16384;    // bytes kept per connection for parsing (a request head)
  size_t stream_memory = 64u << 20;  // all stream buffers together
  size_t hold_bytes = 65536;       // out-of-order bytes held per connection before its hole is given up
  size_t hold_memory = 32u << 20;  // the holding area of all connections together
  uint32_t hold_ms = 3000;         // a hole not filled this long is given up
  size_t quic_connections = 16384; // QUIC connections followed at once
  // Floods: a connection with no data and no completed handshake lives this
  // long; once half the table is taken, one client address may hold at most
  // source_share entries, one outside the adapter's network outside_share
  // (0: a share of the table, connections / 8 and / 64, at least 16 and 4).
  uint32_t half_open_s = 10;
  size_t source_share = 0;
  size_t outside_share = 0;
  size_t blocked_addresses = 65536;  // sites and workstations in the verdict sets
  size_t radius_pending = 4096;    // Access-Requests waiting for their answer
  size_t dns_names = 16384;        // (workstation, server address) -> name, from DNS answers
  size_t host_blocks = 4096;       // blocked host names and patterns
};

// A record for the monitor: len bytes (at most DEVICE_EVENT_SIZE).
using record_sink = void (*)(const uint8_t *record, size_t len, void *context);
// A frame to transmit on the capture interface; 1 sent.
using inject_fn = int (*)(const uint8_t *frame, size_t len, void *context);

struct engine_options {
  engine_limits limits;
  bool enforce = false;            // reset blocked connections
  // Send a host record before each access record whose name is known
  // (engine/hosts.h); names are learnt and blocked names kept either way.
  bool host_records = false;
  record_sink sink = nullptr;
  inject_fn inject = nullptr;
  void *context = nullptr;         // handed to sink and inject
  uint32_t idle_timeout_s = 300;   // a connection with no traffic this long has ended
  uint32_t reset_check_ms = 2000;  // a reset held when no data follows it this long
};

// Counts the driver logs every quarter and at exit. All are running totals.
struct engine_stats {
  uint64_t frames, bytes;              // every frame handed in
  uint64_t malformed;                  // frames whose headers did not add up
  uint64_t records;                    // records handed to the sink
  uint64_t connections_dropped;        // new connections the full table refused
  uint64_t stream_dropped;             // items that did not fit a stream buffer, or were cut by the capture
  uint64_t out_of_order;               // segments passed over (gaps, overlaps)
  uint64_t radius_dropped;             // requests the full pending table refused
  uint64_t blocks_sent;                // connections reset
  uint64_t blocks_held;                // resets after which no data followed
  uint64_t blocks_failed;              // resets after which data still flowed
  uint64_t inject_failed;              // injected frames the interface refused
  uint64_t addresses_dropped;          // address records the full verdict table refused
  uint64_t host_blocks_dropped;        // host block records refused: the table full, or no pattern
  // Reassembly: holes in a client's stream filled by a later segment, given
  // up (too long, too much held, the server acknowledged past it, the
  // connection ended); the parser resynchronised after a gap; segments the
  // full holding area (the connection's share or the pool) could not keep;
  // the most bytes held at once.
  uint64_t holes_filled, holes_given_up, resyncs, hold_full, hold_peak;
  uint64_t heads_cut;                  // request heads longer than the buffer, reported from what fitted
  uint64_t encrypted;                  // streams that turned to TLS (an accepted FTP AUTH)
  uint64_t ipv6_frames;                // IPv6 frames (read as IPv4 ones are)
  // QUIC: connections whose Initial was read, connections the full table
  // refused; blocks: flows answered (ICMP unreachable and CONNECTION_CLOSE),
  // flows that went quiet within the check, flows that still sent data.
  uint64_t quic_connections, quic_dropped;
  uint64_t quic_blocks_sent, quic_blocks_held, quic_blocks_failed;
  // The connection table under pressure: entries that gave way to a new
  // connection (the oldest half-open one, or one idle 30 s); new ones
  // refused because the table was full of younger ones, or because their
  // client held its share already (both also counted in connections_dropped).
  uint64_t evicted_half_open, evicted_idle, refused_full, refused_source;
};

// 1 started (the tables were allocated), 0 not.
int engine_start(const engine_options *options);
void engine_stop();

// One captured frame: its time (microseconds since the epoch), link type,
// the captured bytes and the length it had on the wire.
void engine_frame(int64_t time_us, int link_type, const uint8_t *frame, size_t caplen,
                  size_t wire_len);

// An address record from the monitor: blocks or opens a site, restricts or
// opens a workstation. Later accesses get their verdict from these.
void engine_address(const device_address *record);
// The same from an IPv6 address record.
void engine_address6(const device_address6 *record);
// A blocked host name from the monitor (DEV_HOST_BLOCK, DEV_HOST_OPEN):
// accesses to a name it matches are blocked, whatever their address.
void engine_host_block(const device_host_block *record);
// The adapter's own address (DEV_LOCAL_ADDRESS): traffic of the capturing
// host itself is not reported as a workstation's.
void engine_local_address(const uint8_t address[4]);

// DEV_QUARTER: sends the 'U' record of the running volume counters.
void engine_quarter();
// Time passes (called at least every second, with the capture's clock when
// reading a file): ends idle connections ('N') and settles reset checks.
void engine_tick(int64_t time_us);
// The end of a capture file or of the capture: every open connection ends
// ('N') and every pending reset check is settled.
void engine_flush(int64_t time_us);

const engine_stats *engine_statistics();
