// SOCKS proxy requests seen by the driver ('$' and '4' records), and host
// name resolution for them and for proxy URLs.
//
// The record's text holds the SOCKS4 request as the workstation sent it
// (SOCKS4 and its 4a extension):
//
//   +----+----+---------+----------+-----------+-------------------+
//   | VN | CD | DSTPORT |  DSTIP   | USERID\0  | host name\0 (4a)  |
//   +----+----+---------+----------+-----------+-------------------+
//     1    1       2         4       variable    variable
//
// A DSTIP of 0.0.0.x marks SOCKS4a: the destination is the host name.
#include <cstdio>
#include <cstring>
#include <string_view>

#include "capture/events.h"
#include "capture/side_records.h"
#include "platform/sockets.h"
#include "service/kwmon.h"
#include "tracking/entries.h"
#include "tracking/resolve.h"

namespace {

constexpr size_t SOCKS_USERID_LIMIT = 40;  // a user id this long drops the record
constexpr size_t SOCKS_USERID_OFFSET = 8;  // record byte 34
constexpr int SOCKS_DUMP_BYTES = 48;

// Reads a payload front to back; once a read runs past the end, every
// further read fails too.
struct byte_cursor {
  const uint8_t *data;
  size_t size;
  size_t pos = 0;
  bool failed = false;

  bool bytes(uint8_t *out, size_t n) {
    if (failed || size - pos < n) {
      failed = true;
      return false;
    }
    std::memcpy(out, data + pos, n);
    pos += n;
    return true;
  }
  bool skip(size_t n) {
    if (failed || size - pos < n) {
      failed = true;
      return false;
    }
    pos += n;
    return true;
  }
  // The text up to the next zero byte, or to the end when there is none;
  // the terminator is passed over.
  std::string_view text() {
    if (failed) return {};
    const char *start = reinterpret_cast<const char *>(data + pos);
    size_t n = strnlen(start, size - pos);
    pos += n < size - pos ? n + 1 : n;
    return std::string_view(start, n);
  }
};

// The request from the user id on, for the log.
void dump_request(const device_event *record) {
  dump_bytes(record->text + SOCKS_USERID_OFFSET, SOCKS_DUMP_BYTES);
}

}  // namespace

int resolve_host(const char *name, uint8_t address[4]) {
  uint8_t found[4];
  if (net_forward_lookup(name, found) || net_parse_dotted(name, found)) {
    std::memcpy(address, found, 4);
    return 1;
  }
  logit(err_log, "Reverse Resolve_ip Failed [%s]\n", name);
  return 0;
}

void Socks_update(device_event *record, track_entry *scratch) {
  vprint("Socks_update\n");

  byte_cursor in{record->text, sizeof record->text};
  uint8_t port_bytes[2];
  uint8_t destination[4];
  in.skip(2);  // VN, CD
  in.bytes(port_bytes, sizeof port_bytes);
  in.bytes(destination, sizeof destination);

  if (destination[0] == 0 && destination[1] == 0 && destination[2] == 0) {
    const std::string_view user_id = in.text();
    if (user_id.size() >= SOCKS_USERID_LIMIT) return;
    const std::string_view host = in.text();
    if (host.empty()) {
      logit(err_log, "SOCKS4a :invalid dns name.");
      dump_request(record);
      return;
    }
    char host_text[EVENT_TEXT_SIZE + 1];
    std::snprintf(host_text, sizeof host_text, "%.*s", static_cast<int>(host.size()),
                  host.data());
    if (!resolve_host(host_text, destination)) {
      logit(err_log, "SOCKS4a :Could not resolve [%s]", host_text);
      dump_request(record);
      return;
    }
  }

  track_entry *client = lookup_client(record->client_address, record->client_mac, scratch);
  if (!client) {
    logit(err_log, "SOCKS4a :Failed to find client.");
    dump_request(record);
    return;
  }
  std::memcpy(client->socks_address, destination, 4);
  client->socks_pending = 1;
  client->socks_port = net_port(port_bytes);
}
