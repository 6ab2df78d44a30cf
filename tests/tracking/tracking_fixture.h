// An open store in a throw-away installation, started as the monitor starts
// it (store_start, tracking_start) with the settings at their initial
// values; 198.51.100.0/24 is the local network. The driver's device is one
// end of a socket pair, so a test sees every record written to the driver.
// Accesses take the real road from a decoded driver record on. Name
// lookups stay inside a network namespace of the test's own. The store is
// the installation's SQLite file, or the PostgreSQL database of
// store_set_uri when a test set one (on_each_store); sql, q and qt reach
// whichever is open.
#pragma once
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/logs.h"
#include "capture/events.h"
#include "device/channel.h"
#include "platform/device.h"
#include "rules/events.h"
#include "store/store.h"
#include "store/store_kind.h"
#include "support/temp_install.h"
#include "tracking/entity_db.h"
#include "tracking/entries.h"
#include "tracking/masks.h"
#include "tracking/record.h"
#include "tracking/resolve.h"
#include "tracking/table.h"
#include "tracking/tracking.h"

// One device_address record as the driver receives it.
struct sent_address {
  uint16_t code;
  std::string address;
  uint16_t value;
  bool operator==(const sent_address &) const = default;
};

inline std::ostream &operator<<(std::ostream &os, const sent_address &r) {
  return os << "{" << r.code << ", " << r.address << ", " << r.value << "}";
}

// One usage event as recording sent it.
struct sent_event {
  int type;
  int object_type;
  int object_id;
  bool operator==(const sent_event &) const = default;
};

inline std::ostream &operator<<(std::ostream &os, const sent_event &e) {
  return os << "{" << e.type << ", " << e.object_type << ", " << e.object_id << "}";
}

inline std::vector<sent_event> &seen_events() {
  static std::vector<sent_event> events;
  return events;
}

inline void keep_event(int type, int object_type, int object_id) {
  seen_events().push_back({type, object_type, object_id});
}

inline std::array<uint8_t, 4> ip(const char *dotted) {
  std::array<uint8_t, 4> a{};
  unsigned b[4] = {};
  if (std::sscanf(dotted, "%u.%u.%u.%u", &b[0], &b[1], &b[2], &b[3]) == 4)
    for (int i = 0; i < 4; ++i) a[i] = static_cast<uint8_t>(b[i]);
  return a;
}

// The mapped form of a dotted text.
inline ip_address ipa(const char *dotted) { return ip_from_v4(ip(dotted).data()); }

// A table key for the length of one call.
inline const ip_address *key_of(const ip_address &a) { return &a; }

// An entry's address as text (dotted IPv4, or IPv6); "none" without an entry.
inline std::string addr(const track_entry *e) {
  if (!e) return "none";
  char text[IP_ADDRESS_TEXT_SIZE];
  format_ip_address(text, e->address);
  return text;
}

inline const uint8_t TEST_MAC[6] = {0x00, 0xa0, 0xc9, 0x11, 0x22, 0x33};

// The last access recorded, as tracking reported it: a copy of the
// request (its entries are the caches' own, or the reader's scratch ones,
// which live until the next access).
inline access_request &recorded_access() {
  static access_request last;
  return last;
}
inline int &recorded_count() {
  static int n;
  return n;
}
inline void keep_access(const access_request *request) {
  recorded_access() = *request;
  ++recorded_count();
}

class tracking_test : public ::testing::Test {
 protected:
  std::unique_ptr<temp_install> t;
  int tap[2] = {-1, -1};
  track_entry scratch[3];

  // Cache sizes; a test that needs a full cache makes them small.
  virtual int client_cache_size() const { return CLIENT_CACHE_SIZE; }

  void SetUp() override {
    isolate_network();
    t = std::make_unique<temp_install>();
    t->apply_env();
    verbose = 0;
    err_log = logit_init((t->install_dir + "err.log").c_str(), 1);
    ASSERT_NE(err_log, nullptr);
    ASSERT_EQ(store_start(t->install_dir.c_str()), STORE_STARTED);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, tap), 0);
    device_attach(tap[0]);
    tracking_options sizes;
    sizes.client_cache_size = client_cache_size();
    ASSERT_EQ(tracking_start(sizes), 1);
    tracking_on_access(keep_access);
    ASSERT_EQ(add_mask("198.051.100.XXX", 0, 0, MASKS_LOCAL), 1);
    std::memset(scratch, 0, sizeof scratch);
    seen_events().clear();
    record_event_observer = keep_event;
  }

  void TearDown() override {
    record_event_observer = nullptr;
    tracking_on_access(nullptr);
    db_fail_next(0);
    tracking_stop();
    store_stop();
    logit_close(&err_log);
    device_attach(DEVICE_INVALID);  // closes tap[0]
    tap[0] = -1;
    for (int &fd : tap) {
      if (fd >= 0) close(fd);
      fd = -1;
    }
    verbose = 0;
  }

  // A workstation entry with a SOCKS connect through server reported and
  // not yet applied.
  track_entry *pending_socks(const char *client, const char *destination, int port,
                             const char *server = "203.0.113.1") {
    track_entry *ws = lookup_client(ipa(client), TEST_MAC, nullptr);
    if (!ws) return nullptr;
    ws->socks_pending = 1;
    ws->socks_server = ipa(server);
    ws->socks_address = ipa(destination);
    ws->socks_port = port;
    return ws;
  }

  std::string log() const { return t->read_file("err.log"); }
  void sql(const std::string &statements) const { store_sql(*t, statements); }
  long long q(const std::string &query) const { return store_int(*t, query); }
  std::string qt(const std::string &query) const { return store_text(*t, query); }

  // Address records written to the driver so far, each checked to be
  // followed by its DEV_TICK.
  std::vector<sent_address> driver_records() {
    std::vector<sent_address> out;
    uint8_t buf[64];
    for (;;) {
      ssize_t n = recv(tap[1], buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) break;
      if (n == DEVICE_COMMAND_SIZE) continue;  // the tick after every 41st access
      if (n == DEVICE_ADDRESS6_SIZE) {
        // The IPv6 record: its code keeps the 6 of its high byte.
        device_address6 r;
        decode_device_address6(buf, static_cast<size_t>(n), &r);
        char text[IP_ADDRESS_TEXT_SIZE];
        format_ip_address(text, r.address);
        out.push_back({r.code, text, r.value});
      } else if (n != DEVICE_ADDRESS_SIZE) {
        ADD_FAILURE() << "unexpected packet of " << n << " bytes";
        continue;
      } else {
        char text[IP_TEXT_SIZE];
        format_ip(text, buf + 2);
        out.push_back({static_cast<uint16_t>(buf[0] | buf[1] << 8), text,
                       static_cast<uint16_t>(buf[8] | buf[9] << 8)});
      }
      n = recv(tap[1], buf, sizeof buf, MSG_DONTWAIT);
      EXPECT_EQ(n, DEVICE_COMMAND_SIZE) << "no DEV_TICK after an address record";
    }
    return out;
  }

  // A driver record as the device delivers it.
  static device_event access_record(char type, int status, const char *client, const char *site,
                                    int port, const char *text) {
    device_event ev;
    std::memset(&ev, 0, sizeof ev);
    ev.type = static_cast<uint16_t>(type);
    ev.status = static_cast<uint16_t>(status);
    std::memcpy(ev.client_address, ip(client).data(), 4);
    std::memcpy(ev.site_address, ip(site).data(), 4);
    std::memcpy(ev.client_mac, TEST_MAC, 6);
    ev.port = static_cast<uint16_t>(port);
    std::snprintf(reinterpret_cast<char *>(ev.text), sizeof ev.text, "%s", text);
    return ev;
  }

  // One 'W' access on the real road (dispatch, resolution, description,
  // recording). 1 when it was recorded; `last` is the request as recorded
  // (zeroed when it was not).
  access_request last{};
  int access(int status, const char *client, const char *site, const char *text, int port = 80) {
    device_event ev = access_record('W', status, client, site, port, text);
    return access_event(&ev);
  }

  int access_event(device_event *ev) {
    const int before = recorded_count();
    dispatch_device_event(ev);
    if (recorded_count() == before) {
      std::memset(&last, 0, sizeof last);
      return 0;
    }
    last = recorded_access();
    return 1;
  }

  track_entry *cached_client(const char *dotted) {
    return static_cast<track_entry *>(table_find(key_of(ipa(dotted)), client_cache));
  }
  track_entry *cached_site(const char *dotted) {
    return static_cast<track_entry *>(table_find(key_of(ipa(dotted)), site_cache));
  }
};
