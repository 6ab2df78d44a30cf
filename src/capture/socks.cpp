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
// A DSTIP of 0.0.0.x marks SOCKS4a: the destination is the host name. The
// record's site address is the SOCKS server the request went to.
#include <cstdio>
#include <cstring>
#include <string_view>

#include "base/address_text.h"
#include "base/byte_cursor.h"
#include "base/dump.h"
#include "base/logs.h"
#include "base/printable.h"
#include "capture/side_records.h"
#include "store/store.h"
#include "tracking/entries.h"
#include "tracking/host_names.h"
#include "tracking/masks.h"
#include "tracking/resolve.h"
#include "tracking/tracking.h"

namespace {

constexpr size_t SOCKS_USERID_LIMIT = 40;  // a user id this long drops the record
constexpr size_t SOCKS_USERID_OFFSET = 8;  // record byte 34
constexpr int SOCKS_DUMP_BYTES = 48;
constexpr size_t LOGGED_HOST_SIZE = 4 * EVENT_TEXT_SIZE + 1;  // every byte escaped

// The request from the user id on, for the log.
void dump_request(const device_access *record) {
  dump_bytes(record->text + SOCKS_USERID_OFFSET, SOCKS_DUMP_BYTES);
}

bool is_printable(std::string_view text) {
  for (char c : text) {
    const unsigned char b = static_cast<unsigned char>(c);
    if (b < 32 || b > 126) return false;
  }
  return true;
}

// Outside workstations asking a SOCKS server here are not tracked in
// mode 1, and nothing stops them asking many times a second: each address
// is logged at most once a minute, and the next line logged for it says
// how many were left out meanwhile. The table is small and fixed; when it
// is full of this minute's addresses, further ones are only counted, and
// that count rides on the next line logged.
struct refusal_slot {
  ip_address address;
  int minute;
  int left_out;
  bool used;
};
constexpr int REFUSAL_SLOTS = 256;
refusal_slot refusals[REFUSAL_SLOTS];
int crowd_left_out = 0;

void log_refusal(int left_out) {
  if (left_out > 0)
    logit(err_log, "SOCKS4a :Failed to find client. (%d more left out)", left_out);
  else
    logit(err_log, "SOCKS4a :Failed to find client.");
}

// Whether this refusal is to be logged now; *left_out is the count to
// report with it.
bool refusal_due(const ip_address &address, int *left_out) {
  refusal_slot *spare = nullptr;
  for (refusal_slot &slot : refusals) {
    if (slot.used && slot.address == address) {
      if (slot.minute == minute_count) {
        ++slot.left_out;
        return false;
      }
      *left_out = slot.left_out + crowd_left_out;
      slot.minute = minute_count;
      slot.left_out = 0;
      crowd_left_out = 0;
      return true;
    }
    // A free slot first, else the one logged longest ago (not this minute).
    if (!slot.used) {
      if (!spare || spare->used) spare = &slot;
    } else if (slot.minute != minute_count &&
               (!spare || (spare->used && slot.minute < spare->minute))) {
      spare = &slot;
    }
  }
  if (!spare) {
    ++crowd_left_out;
    return false;
  }
  // A slot given up still owes its count; it goes out now rather than be lost.
  if (spare->used && spare->left_out > 0) log_refusal(spare->left_out);
  spare->address = address;
  spare->minute = minute_count;
  spare->left_out = 0;
  spare->used = true;
  *left_out = crowd_left_out;
  crowd_left_out = 0;
  return true;
}

void refuse_client(const device_access *record) {
  int left_out = 0;
  const bool outside = WORKMODE == 1 && is_local_address(record->client_address) != 1;
  if (outside && !refusal_due(record->client_address, &left_out)) return;
  log_refusal(left_out);
  dump_request(record);
}

}  // namespace

void socks_reset_refusals() {
  std::memset(refusals, 0, sizeof refusals);
  crowd_left_out = 0;
}

void Socks_update(device_access *record, track_entry *scratch) {
  vprint("Socks_update\n");

  byte_cursor in(record->text, sizeof record->text);
  uint8_t port_bytes[2];
  uint8_t destination_v4[4];
  in.skip(2);  // VN, CD
  in.bytes(port_bytes, sizeof port_bytes);
  in.bytes(destination_v4, sizeof destination_v4);
  ip_address destination = ip_from_v4(destination_v4);

  if (destination_v4[0] == 0 && destination_v4[1] == 0 && destination_v4[2] == 0) {
    const std::string_view user_id = in.text();
    if (user_id.size() >= SOCKS_USERID_LIMIT) return;
    // The host name must end inside the record: one cut off by its end is
    // no name, and reading on would leave the record.
    const std::string_view rest = in.peek_rest();
    const size_t end = rest.find('\0');
    if (end == 0 || end == std::string_view::npos) {
      logit(err_log, "SOCKS4a :invalid dns name.");
      dump_request(record);
      return;
    }
    const std::string_view host = rest.substr(0, end);
    char host_text[EVENT_TEXT_SIZE + 1];
    std::snprintf(host_text, sizeof host_text, "%.*s", static_cast<int>(host.size()),
                  host.data());
    char logged[LOGGED_HOST_SIZE];
    printable_text(host.data(), host.size(), logged, sizeof logged);
    // No host has control bytes in its name; such a name is not handed to
    // the resolver, whose failure line would carry it into err.log as it is.
    const bool resolved = is_printable(host) ? resolve_host(host_text, &destination) != 0 : false;
    if (!resolved) {
      if (!is_printable(host)) logit(err_log, "Reverse Resolve_ip Failed [%s]\n", logged);
      logit(err_log, "SOCKS4a :Could not resolve [%s]", logged);
      dump_request(record);
      return;
    }
  }

  track_entry *client = lookup_client(record->client_address, record->client_mac, scratch);
  if (!client) {
    refuse_client(record);
    return;
  }
  client->socks_address = destination;
  client->socks_server = record->site_address;
  client->socks_pending = 1;
  client->socks_port = net_port(port_bytes);
}

void Socks_update(device_event *record, track_entry *scratch) {
  device_access access;
  device_access_from_event(record, &access);
  Socks_update(&access, scratch);
}
