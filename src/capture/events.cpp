// The records read from the capture driver: reading one and handing it on
// by its type letter. Accesses go through text clean-up, the image filter
// and resolution into recording.
#include "capture/events.h"

#include <cstdio>
#include <cstring>

#include "base/dump.h"
#include "base/logs.h"
#include "base/printable.h"
#include "capture/side_records.h"
#include "capture/volume.h"
#include "device/channel.h"
#include "tracking/entries.h"
#include "tracking/record.h"
#include "tracking/resolve.h"
#include "tracking/tracking.h"

int access_tick_count = 0;

namespace {

constexpr int ACCESSES_PER_TICK = 41;
constexpr size_t NEWS_GROUP_MAX = 150;
constexpr int DUMP_TEXT_BYTES = 32;

int text_length(const uint8_t *text) {
  return static_cast<int>(strnlen(reinterpret_cast<const char *>(text), EVENT_TEXT_SIZE));
}

void stamp_entries(access_request *request) {
  track_entry *client = request->client;
  if (client) {
    client->last_seen = minute_count;
    if (client->first_seen == 0) client->first_seen = minute_count;  // a surf session starts
    if (client->user) client->user->last_seen = minute_count;
  }
  if (request->site) request->site->last_seen = minute_count;
  if (request->proxy) request->proxy->last_seen = minute_count;
}

// A host record waits here for the access record it belongs to, the very
// next one; any other record between them drops it.
device_host pending_host{};
bool host_pending = false;
// The host of the record being handled, taken from pending_host.
device_host current_host{};
bool host_current = false;

// Resolution falls back on these only when a cache is full. They live as
// long as the access that used them is being reported, and are made fresh
// for the next.
track_entry scratch_client, scratch_site, scratch_proxy;

// The route resolution found becomes the record's: its port, and the text
// to describe (a proxy URL's path) moved to the front, what it leaves
// behind cleared.
void apply_route(device_access *ev, const access_route &route) {
  ev->port = route.port;
  size_t offset = route.text_offset < sizeof ev->text ? route.text_offset : sizeof ev->text;
  if (offset == 0) return;
  size_t keep = sizeof ev->text - offset;
  std::memmove(ev->text, ev->text + offset, keep);
  std::memset(ev->text + keep, 0, offset);
}

void handle_access(device_access *ev) {
  clean_event_text(ev->text);
  if (ev->type == 'W' && is_image_text(reinterpret_cast<const char *>(ev->text))) return;

  std::memset(&scratch_client, 0, sizeof scratch_client);
  std::memset(&scratch_site, 0, sizeof scratch_site);
  std::memset(&scratch_proxy, 0, sizeof scratch_proxy);
  access_request request{};
  request.type = static_cast<int16_t>(ev->type);
  request.status = static_cast<int16_t>(ev->status);
  request.client = &scratch_client;
  request.site = &scratch_site;
  request.proxy = &scratch_proxy;
  request.text[0] = 0;
  if (host_current) {
    static_assert(sizeof request.host_name >= sizeof current_host.name);
    std::memcpy(request.host_name, current_host.name, sizeof current_host.name);
    request.host_source = static_cast<int16_t>(current_host.source);
  }

  access_route route;
  if (!resolve_access(&request, ev, &route)) return;
  apply_route(ev, route);
  request.port = ev->port;
  if (!build_access_description(&request, ev)) return;
  stamp_entries(&request);
  record_access(&request);
  count_access_tick();
}

}  // namespace

int read_device_event() {
  device_event ev;
  if (!device_read_event(&ev)) return 0;
  dispatch_device_event(&ev);
  return 1;
}

namespace {

// The letters an IPv6 record may carry: the accesses and the charge
// figures. Any other keeps its whole type word, which no case below takes,
// so it ends as an unknown record does.
bool ipv6_letter(uint16_t letter) {
  switch (letter) {
    case 'B': case 'F': case 'G': case 'L': case 'T': case 'W': case '$': case 'N': return true;
    default: return false;
  }
}

}  // namespace

void dispatch_device_event(device_event *ev) {
  if (ev->type == DEV_HOST_RECORD) {
    // Kept for the next record; a second host record replaces it.
    uint8_t raw[DEVICE_EVENT_SIZE];
    encode_device_event(raw, ev);
    host_pending = decode_device_host(raw, sizeof raw, &pending_host) == 1;
    return;
  }
  host_current = host_pending;
  if (host_current) current_host = pending_host;
  host_pending = false;
  struct host_done {
    ~host_done() { host_current = false; }
  } done;
  device_access access;
  if (device_word_is_ipv6(ev->type)) {
    // The record was decoded by the IPv4 layout, which keeps every byte:
    // read them again by the IPv6 one.
    uint8_t raw[DEVICE_EVENT_SIZE];
    encode_device_event(raw, ev);
    device_event6 ev6;
    decode_device_event6(raw, sizeof raw, &ev6);
    device_access_from_event6(&ev6, &access);
    if (!ipv6_letter(access.type)) access.type = ev6.type;
    dispatch_device_access(&access);
    return;
  }
  device_access_from_event(ev, &access);
  dispatch_device_access(&access);
  // The handlers edit the record in place (the cleaned text, the route's
  // port, the volume differences), and the IPv4 record shows their edits
  // as it always has.
  std::memcpy(ev->text, access.text, sizeof ev->text);
  ev->port = access.port;
}

void dispatch_device_access(device_access *ev) {
  switch (ev->type) {
    case '$':
    case '4': {
      track_entry scratch{};
      Socks_update(ev, &scratch);
      break;
    }
    case 'D':
      if (verbose) {
        vprint("Driver triggered DUMP\n");
        dump_bytes(ev->text, DUMP_TEXT_BYTES);
      }
      break;
    case 'N': handle_charge_record(ev); break;
    case 'O': handle_radius_logout(ev); break;
    case 'R': handle_radius_login(ev); break;
    case 'U': Write_utilization_db(ev->text); break;
    case 'V': handle_version_record(ev); break;
    case 'r': handle_radius_accept(ev); break;
    default: handle_access(ev); break;
  }
}

int build_access_description(access_request *request, const device_access *ev) {
  const char *text = reinterpret_cast<const char *>(ev->text);
  int len = text_length(ev->text);
  char *out = request->text;
  const size_t cap = sizeof request->text;
  track_entry *client = request->client;
  const char *group = client ? client->news_group : "";
  int group_len = static_cast<int>(strnlen(group, NEWS_GROUP_SIZE));

  switch (ev->type) {
    case 'B': std::snprintf(out, cap, "GENERIC: %.*s", len, text); return 1;
    case 'F': std::snprintf(out, cap, "FTP GET: %.*s", len, text); return 1;
    case 'G': std::snprintf(out, cap, "GOPHER://%.*s", len, text); return 1;
    case 'L': std::snprintf(out, cap, "TELNET: %.*s", len, text); return 1;
    case 'T': std::snprintf(out, cap, "FTP PUT: %.*s", len, text); return 1;
    case 'W':
      if (request->port == 80)
        std::snprintf(out, cap, "HTTP:%.*s", len, text);
      else
        std::snprintf(out, cap, "HTTP::%d%.*s", static_cast<int>(request->port), len, text);
      return 1;
    case 'a': std::snprintf(out, cap, "News Access : %.*s", group_len, group); return 1;
    case 'p': std::snprintf(out, cap, "News Post : %.*s", group_len, group); return 1;
    case 'g':
      if (client) {
        size_t n = static_cast<size_t>(len) < NEWS_GROUP_MAX ? static_cast<size_t>(len) : NEWS_GROUP_MAX;
        std::memcpy(client->news_group, text, n);
        client->news_group[n] = 0;
      }
      return 0;
    default: {
      // The type byte came from the driver: a control byte must not end
      // the line.
      const char type = static_cast<char>(ev->type);
      char shown[8];
      printable_text(&type, 1, shown, sizeof shown);
      logit(err_log, "Unknown Message from Device (%s)\n", shown);
      dump_bytes(ev->text, DUMP_TEXT_BYTES);
      return 0;
    }
  }
}

void count_access_tick() {
  if (++access_tick_count < ACCESSES_PER_TICK) return;
  access_tick_count = 0;
  device_write_command(DEV_TICK);
  vprint("c***********TICK*************\n");
}

void clean_event_text(uint8_t *text) {
  for (size_t i = 0; i < EVENT_TEXT_MAX; ++i) {
    switch (text[i]) {
      case 0:
      case '\n':
      case '\r':
      case ' ': text[i] = 0; return;
      case '"': text[i] = '`'; break;
      case '|': text[i] = '!'; break;
      default: break;
    }
  }
  text[EVENT_TEXT_MAX] = 0;
}

int is_image_text(const char *text) {
  size_t len = strnlen(text, EVENT_TEXT_SIZE);
  if (len < 4) return 0;
  // Compared byte for byte: a mixed-case ".Gif" is not taken for an image.
  static const char *const suffixes[] = {".gif", ".GIF", ".jpg", ".JPG"};
  for (const char *s : suffixes)
    if (std::memcmp(text + len - 4, s, 4) == 0) return 1;
  return 0;
}
