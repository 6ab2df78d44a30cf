// Charge, RADIUS and version records. SOCKS requests and host resolution
// live in socks.cpp.
//
// Charge figures ('N'), from record byte 26:
//
//   26     30     34 35    36   37   42   44 46     50     54
//   +------+------+--+-----+----+----+----+--+------+------+
//   |addr 1|addr 2|  |flags|app |    |port|  |frames|bytes |
//   +------+------+--+-----+----+----+----+--+------+------+
//                                     le16     le32   le32
//
// flags & 2: the first address is the workstation, else the second is.
#include <cstdio>
#include <cstring>
#include <string_view>

#include "base/address_text.h"
#include "base/byte_cursor.h"
#include "base/logs.h"
#include "base/printable.h"
#include "capture/side_records.h"
#include "rules/usage_stats.h"
#include "store/store.h"
#include "tracking/entries.h"
#include "tracking/sessions.h"
#include "tracking/table.h"
#include "tracking/user_rows.h"

namespace {

constexpr uint8_t CHARGE_FIRST_IS_CLIENT = 2;
constexpr int RADIUS_LOGIN_KIND = 6;
constexpr size_t VERSION_VALUE_SIZE = 80;  // 79 characters and the terminator
constexpr const char *OWN_VERSION = "4.5";
constexpr const char *PRODUCT_NAME = "Kestrelwatch 4.0";

// The record's text up to its terminator, or to the record's end when the
// driver sent none; never further.
std::string_view record_text(const device_access *record) {
  byte_cursor in(record->text, sizeof record->text);
  return in.text();
}

}  // namespace

namespace {

// The IPv4 layout (above); the IPv6 one is proto's.
device_charge6 read_charge(const device_access *record, bool *ok) {
  device_charge6 c{};
  if (record->ipv6) {
    decode_device_charge6(record->text, &c);
    *ok = true;
    return c;
  }
  byte_cursor in(record->text, sizeof record->text);
  uint8_t first[4], second[4];
  in.bytes(first, 4);
  in.bytes(second, 4);
  in.skip(1);
  c.flags = in.u8();
  c.application = in.u8();
  in.skip(5);
  c.port = in.le16();
  in.skip(2);
  c.frames = in.le32();
  c.bytes = in.le32();
  c.first = ip_from_v4(first);
  c.second = ip_from_v4(second);
  *ok = in.ok();
  return c;
}

}  // namespace

void handle_charge_record(device_access *record) {
  bool ok = false;
  const device_charge6 charge = read_charge(record, &ok);
  const uint8_t application_id = charge.application;
  const uint16_t port = charge.port;
  const int32_t frames = static_cast<int32_t>(charge.frames);
  const int32_t bytes = static_cast<int32_t>(charge.bytes);
  if (!ok || frames == 0) return;

  const bool first_is_client = (charge.flags & CHARGE_FIRST_IS_CLIENT) != 0;
  const ip_address &client_address = first_is_client ? charge.first : charge.second;
  const ip_address &peer_address = first_is_client ? charge.second : charge.first;
  auto *client = static_cast<track_entry *>(table_find(&client_address, client_cache));
  if (!client) return;

  write_day_accounting(client->id, client->user ? client->user->id : 0, application_id, port,
                       frames, bytes);
  char client_text[IP_ADDRESS_TEXT_SIZE], peer_text[IP_ADDRESS_TEXT_SIZE];
  format_ip_address(client_text, client_address);
  format_ip_address(peer_text, peer_address);
  logit(charge_log, "CLI:[%s]<->[%s] Pr:%02x Fr:%d By:%d", client_text, peer_text, port, frames,
        bytes);
}

void handle_radius_login(device_access *record) {
  const std::string_view name = record_text(record);
  try {
    auto *slot = static_cast<radius_slot *>(table_insert(&record->client_address, radius_table));
    if (!slot) return;  // all slots pending: the login is not recorded
    // A name longer than the slot is cut; the slot keeps its terminator.
    const size_t n = name.size() < RADIUS_NAME_SIZE - 1 ? name.size() : RADIUS_NAME_SIZE - 1;
    std::memcpy(slot->user_name, name.data(), n);
    slot->user_name[n] = 0;
  } catch (...) {
    logit(err_log, "ERROR : Problem processing RADIUS login.");
  }
}

void handle_radius_accept(device_access *record) {
  try {
    auto *slot = static_cast<radius_slot *>(table_find(&record->client_address, radius_table));
    if (!slot) return;
    // The slot goes back to the pool below; the login works on a copy.
    char name[RADIUS_NAME_SIZE];
    std::memcpy(name, slot->user_name, sizeof name);
    name[sizeof name - 1] = 0;
    track_entry *client = user_login(record->client_address, name, RADIUS_LOGIN_KIND);
    if (client && client->user) update_user_login(client->user);
    table_delete(&record->client_address, radius_table);
  } catch (...) {
    logit(err_log, "ERROR : Problem processing accepted RADIUS login.");
  }
}

void handle_radius_logout(device_access *record) { user_logout(record->client_address); }

void handle_version_record(device_access *record) {
  const std::string_view text = record_text(record);
  char value[VERSION_VALUE_SIZE];
  std::snprintf(value, sizeof value, "%s-%.*s", OWN_VERSION, static_cast<int>(text.size()),
                text.data());
  write_parameter_db("VERSIONINT", value);
  write_parameter_db("VERSION", PRODUCT_NAME);
  char logged[4 * VERSION_VALUE_SIZE];
  printable_text(value, std::strlen(value), logged, sizeof logged);
  logit(err_log, "Version = %s", logged);
}
