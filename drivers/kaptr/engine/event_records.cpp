// Event records: the fields as device-protocol.md lays them out, encoded
// by the shared encoder and handed to the caller's sink.
#include "engine/event_records.h"
#include "base/byte_writer.h"

#include <cstring>

namespace {

record_sink sink = nullptr;
void *sink_context = nullptr;
uint64_t sent = 0;

// Charge data offsets inside the text field (record byte 26 on).
constexpr size_t CHARGE_FIRST = 0, CHARGE_SECOND = 4, CHARGE_FLAGS = 9, CHARGE_APP = 10,
                 CHARGE_PORT = 16, CHARGE_FRAMES = 20, CHARGE_BYTES = 24, CHARGE_END = 28;

}  // namespace

void events_start(record_sink s, void *context) {
  sink = s;
  sink_context = context;
  sent = 0;
}

void events_stop() {
  sink = nullptr;
  sink_context = nullptr;
}

uint64_t events_sent() { return sent; }

void event_init(device_event *ev, char type, uint16_t status, const uint8_t client_ip[4],
                const uint8_t site_ip[4], const uint8_t client_mac[6], uint16_t port) {
  std::memset(ev, 0, sizeof *ev);
  ev->type = static_cast<uint8_t>(type);
  ev->status = status;
  if (client_ip) std::memcpy(ev->client_address, client_ip, 4);
  if (site_ip) std::memcpy(ev->site_address, site_ip, 4);
  if (client_mac) std::memcpy(ev->client_mac, client_mac, 6);
  ev->port = port;
}

void event_send_text(device_event *ev, std::string_view text) {
  const size_t n = text.size() < EVENT_TEXT_SIZE - 1 ? text.size() : EVENT_TEXT_SIZE - 1;
  if (n) std::memcpy(ev->text, text.data(), n);
  ev->text[n] = 0;
  event_send(ev, EVENT_TEXT_OFFSET + n + 1);
}

void event_send_bytes(device_event *ev, const uint8_t *bytes, size_t len) {
  const size_t n = len < EVENT_TEXT_SIZE ? len : EVENT_TEXT_SIZE;
  if (n) std::memcpy(ev->text, bytes, n);
  event_send(ev, EVENT_TEXT_OFFSET + n);
}

void event_send(device_event *ev, size_t len) {
  if (len > DEVICE_EVENT_SIZE) len = DEVICE_EVENT_SIZE;
  uint8_t out[DEVICE_EVENT_SIZE];
  encode_device_event(out, ev);
  ++sent;
  if (sink) sink(out, len, sink_context);
}

size_t event_put_charge(device_event *ev, const uint8_t first[4], const uint8_t second[4],
                        uint8_t flags, uint8_t application, uint16_t port, uint32_t frames,
                        uint32_t bytes) {
  std::memcpy(ev->text + CHARGE_FIRST, first, 4);
  std::memcpy(ev->text + CHARGE_SECOND, second, 4);
  ev->text[CHARGE_FLAGS] = flags;
  ev->text[CHARGE_APP] = application;
  put_le16(ev->text + CHARGE_PORT, port);
  put_le32(ev->text + CHARGE_FRAMES, frames);
  put_le32(ev->text + CHARGE_BYTES, bytes);
  return EVENT_TEXT_OFFSET + CHARGE_END;
}

namespace {

bool ipv4_head(const event_head &h) { return ip_is_v4(*h.client) && ip_is_v4(*h.site); }

void init4(device_event *ev, const event_head &h) {
  event_init(ev, h.type, h.status, ip_v4(*h.client), ip_v4(*h.site), h.client_mac, h.port);
}

void init6(device_event6 *ev, const event_head &h) {
  std::memset(ev, 0, sizeof *ev);
  ev->type = static_cast<uint16_t>(static_cast<uint8_t>(h.type) | DEV_FORM_IPV6_WORD);
  ev->status = h.status;
  ev->client_address = *h.client;
  ev->site_address = *h.site;
  if (h.client_mac) std::memcpy(ev->client_mac, h.client_mac, 6);
  ev->port = h.port;
}

void send6(const device_event6 *ev, size_t len) {
  uint8_t out[DEVICE_EVENT_SIZE];
  encode_device_event6(out, ev);
  ++sent;
  if (sink) sink(out, len, sink_context);
}

}  // namespace

void event_send_access_text(const event_head &h, std::string_view text) {
  if (ipv4_head(h)) {
    device_event ev;
    init4(&ev, h);
    event_send_text(&ev, text);
    return;
  }
  device_event6 ev;
  init6(&ev, h);
  const size_t n = text.size() < EVENT6_TEXT_SIZE - 1 ? text.size() : EVENT6_TEXT_SIZE - 1;
  if (n) std::memcpy(ev.text, text.data(), n);
  send6(&ev, EVENT6_TEXT_OFFSET + n + 1);
}

void event_send_access_bytes(const event_head &h, const uint8_t *bytes, size_t len) {
  if (ipv4_head(h)) {
    device_event ev;
    init4(&ev, h);
    event_send_bytes(&ev, bytes, len);
    return;
  }
  device_event6 ev;
  init6(&ev, h);
  const size_t n = len < EVENT6_TEXT_SIZE ? len : EVENT6_TEXT_SIZE;
  if (n) std::memcpy(ev.text, bytes, n);
  send6(&ev, EVENT6_TEXT_OFFSET + n);
}

void event_send_access_charge(const event_head &h, uint8_t flags, uint8_t application,
                              uint32_t frames, uint32_t bytes) {
  if (ipv4_head(h)) {
    device_event ev;
    init4(&ev, h);
    event_send(&ev, event_put_charge(&ev, ip_v4(*h.client), ip_v4(*h.site), flags, application,
                                     h.port, frames, bytes));
    return;
  }
  device_event6 ev;
  init6(&ev, h);
  const device_charge6 c{*h.client, *h.site, flags, application, h.port, frames, bytes};
  send6(&ev, EVENT6_TEXT_OFFSET + encode_device_charge6(ev.text, &c));
}

void event_send_host(uint16_t source, std::string_view name) {
  uint8_t out[DEVICE_EVENT_SIZE];
  const size_t len = encode_device_host(out, source, name);
  if (len == 0) return;
  // Not counted with the records: a session may not take it.
  if (sink) sink(out, len, sink_context);
}

size_t event_put_counters(device_event *ev, const uint32_t counters[14]) {
  for (int i = 0; i < 14; ++i) put_le32(ev->text + 4 * i, counters[i]);
  return EVENT_TEXT_OFFSET + 4 * 14;
}
