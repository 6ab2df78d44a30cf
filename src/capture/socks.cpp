// SOCKS proxy requests seen by the driver ('$' and '4' records).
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

#include "base/byte_cursor.h"
#include "base/dump.h"
#include "base/logs.h"
#include "capture/side_records.h"
#include "tracking/entries.h"
#include "tracking/host_names.h"
#include "tracking/resolve.h"

namespace {

constexpr size_t SOCKS_USERID_LIMIT = 40;  // a user id this long drops the record
constexpr size_t SOCKS_USERID_OFFSET = 8;  // record byte 34
constexpr int SOCKS_DUMP_BYTES = 48;

// The request from the user id on, for the log.
void dump_request(const device_event *record) {
  dump_bytes(record->text + SOCKS_USERID_OFFSET, SOCKS_DUMP_BYTES);
}

}  // namespace

void Socks_update(device_event *record, track_entry *scratch) {
  vprint("Socks_update\n");

  byte_cursor in(record->text, sizeof record->text);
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
