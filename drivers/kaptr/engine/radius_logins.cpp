// RADIUS logins over a small array of pending Access-Requests: logins come
// a few a second at most, so a plain scan costs nothing and keeps the
// order of everything fixed.
//
// Requests (Access-Request, Accounting-Request) go to the server's port,
// answers come from it: the server is the destination of the one and the
// source of the other. Only RADIUS over IPv4 comes here (engine.cpp): the
// NAS is kept by its IPv4 address.
#include "engine/radius_logins.h"

#include <cstring>
#include <new>
#include <string_view>
#include <vector>

#include "apps/apps.h"
#include "engine/engine.h"
#include "engine/event_records.h"
#include "proto/device_records.h"

namespace {

constexpr uint8_t RADIUS_ACCESS_REJECT = 3;
// Clients retry for a few seconds, then give up.
constexpr int64_t PENDING_US = 30 * 1000000LL;
constexpr size_t NAME_ROOM = EVENT_TEXT_SIZE - 1;

struct pending_login {
  bool used;
  uint8_t nas_ip[4];
  uint16_t nas_port;
  uint8_t identifier;
  bool has_framed_ip;
  bool login_sent;        // 'R' already went out (the request had the address)
  uint8_t framed_ip[4];
  uint8_t name_len;
  char name[NAME_ROOM];
  int64_t time_us;
};

std::vector<pending_login> pending;
uint64_t dropped = 0;

pending_login *find(const uint8_t nas_ip[4], uint16_t nas_port, uint8_t identifier) {
  for (pending_login &p : pending)
    if (p.used && p.identifier == identifier && p.nas_port == nas_port &&
        std::memcmp(p.nas_ip, nas_ip, 4) == 0)
      return &p;
  return nullptr;
}

// A free slot; in a full table the oldest request's, which gives way (a
// flood of requests must not keep the next real login out).
pending_login *free_slot() {
  pending_login *oldest = nullptr;
  for (pending_login &p : pending) {
    if (!p.used) return &p;
    if (!oldest || p.time_us < oldest->time_us) oldest = &p;
  }
  if (oldest) {
    ++dropped;
    oldest->used = false;
  }
  return oldest;
}

void send_login(char type, const uint8_t login_ip[4], const uint8_t server_ip[4],
                uint16_t server_port, std::string_view name) {
  device_event ev;
  event_init(&ev, type, KAPTR_PASSED, login_ip, server_ip, nullptr, server_port);
  if (type == 'R')
    event_send_text(&ev, name);
  else
    event_send(&ev, EVENT_TEXT_OFFSET);
}

void access_request(const frame_view *f, const radius_packet &r, int64_t now_us) {
  const std::string_view name = r.user_name.substr(0, NAME_ROOM);
  pending_login *p = find(ip_v4(f->src_ip), f->src_port, r.identifier);
  // A retransmission of the same request changes nothing.
  if (p && std::string_view(p->name, p->name_len) == name &&
      p->has_framed_ip == r.has_framed_ip &&
      (!r.has_framed_ip || std::memcmp(p->framed_ip, r.framed_ip, 4) == 0))
    return;
  if (r.has_framed_ip) send_login('R', r.framed_ip, ip_v4(f->dst_ip), f->dst_port, name);
  if (!p) p = free_slot();
  if (!p) {
    ++dropped;
    return;
  }
  *p = pending_login{};
  p->used = true;
  std::memcpy(p->nas_ip, ip_v4(f->src_ip), 4);
  p->nas_port = f->src_port;
  p->identifier = r.identifier;
  p->has_framed_ip = r.has_framed_ip;
  p->login_sent = r.has_framed_ip;
  std::memcpy(p->framed_ip, r.framed_ip, 4);
  p->name_len = static_cast<uint8_t>(name.size());
  // A request without a User-Name gives an empty view whose pointer may be
  // null, and memcpy from null is undefined even for no bytes.
  if (!name.empty()) std::memcpy(p->name, name.data(), name.size());
  p->time_us = now_us;
}

void access_accept(const frame_view *f, const radius_packet &r) {
  pending_login *p = find(ip_v4(f->dst_ip), f->dst_port, r.identifier);
  if (!p) return;
  // The address the server assigned wins over one the NAS asked for.
  const uint8_t *login_ip = r.has_framed_ip ? r.framed_ip : p->has_framed_ip ? p->framed_ip : nullptr;
  if (login_ip) {
    // An 'R' that went out under another address would leave 'r' without
    // its pending login at the monitor: send it again under this one.
    if (!p->login_sent || std::memcmp(login_ip, p->framed_ip, 4) != 0)
      send_login('R', login_ip, ip_v4(f->src_ip), f->src_port, std::string_view(p->name, p->name_len));
    send_login('r', login_ip, ip_v4(f->src_ip), f->src_port, {});
  }
  p->used = false;
}

}  // namespace

int radius_start(size_t n) {
  radius_stop();
  try {
    pending.assign(n, pending_login{});
  } catch (const std::bad_alloc &) {
    return 0;
  }
  dropped = 0;
  return 1;
}

void radius_stop() { std::vector<pending_login>().swap(pending); }

bool radius_port(const frame_view *f) {
  for (uint16_t port : {f->src_port, f->dst_port})
    if (port == 1812 || port == 1813 || port == 1645 || port == 1646) return true;
  return false;
}

void radius_datagram(const frame_view *f, int64_t now_us) {
  radius_packet r;
  if (!parse_radius(f->payload, f->payload_len, &r)) return;
  switch (r.code) {
    case RADIUS_ACCESS_REQUEST:
      access_request(f, r, now_us);
      break;
    case RADIUS_ACCESS_ACCEPT:
      access_accept(f, r);
      break;
    case RADIUS_ACCESS_REJECT:
      if (pending_login *p = find(ip_v4(f->dst_ip), f->dst_port, r.identifier)) p->used = false;
      break;
    case RADIUS_ACCOUNTING_REQUEST:
      if (r.has_status_type && r.status_type == RADIUS_ACCT_STOP && r.has_framed_ip)
        send_login('O', r.framed_ip, ip_v4(f->dst_ip), f->dst_port, {});
      break;
    default:
      break;
  }
}

void radius_expire(int64_t now_us) {
  for (pending_login &p : pending)
    if (p.used && now_us - p.time_us >= PENDING_US) p.used = false;
}

uint64_t radius_dropped() { return dropped; }
