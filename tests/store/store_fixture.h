// An open store in a throw-away installation, with the driver's device
// replaced by one end of a socket pair so a test sees every record the
// code under test writes to the driver. The store is the installation's
// SQLite file, or the PostgreSQL database of store_set_uri when a test set
// one (on_each_store); sql, q and qt reach whichever is open.
#pragma once
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "device/channel.h"
#include "platform/device.h"
#include "service/kwmon.h"
#include "store/store.h"
#include "store/store_kind.h"
#include "support/temp_install.h"
#include "tracking/entries.h"
#include "base/address_text.h"
#include "tracking/table.h"

// One device_address record as the driver receives it.
struct driver_address {
  uint16_t code;
  std::string address;  // the IPv4 bytes back as dotted text
  uint16_t value;
  bool operator==(const driver_address &) const = default;
};

inline std::ostream &operator<<(std::ostream &os, const driver_address &r) {
  return os << "{" << r.code << ", " << r.address << ", " << r.value << "}";
}

class store_test : public ::testing::Test {
 protected:
  temp_install t;
  int tap[2] = {-1, -1};

  void SetUp() override {
    t.apply_env();
    verbose = 0;
    err_log = logit_init((t.install_dir + "err.log").c_str(), 1);
    ASSERT_NE(err_log, nullptr);
    ASSERT_EQ(store_start(t.install_dir.c_str()), STORE_STARTED);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, tap), 0);
    device_attach(tap[0]);
  }

  void TearDown() override {
    db_fail_next(0);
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

  std::string log() const { return t.read_file("err.log"); }
  void sql(const std::string &statements) const { store_sql(t, statements); }
  long long q(const std::string &query) const { return store_int(t, query); }
  std::string qt(const std::string &query) const { return store_text(t, query); }

  // Every device_address record written to the driver so far, as the
  // driver gets it. Each must be followed by its DEV_TICK.
  using raw_address = std::array<uint8_t, DEVICE_ADDRESS_SIZE>;
  std::vector<raw_address> raw_driver_records() {
    std::vector<raw_address> out;
    uint8_t buf[64];
    for (;;) {
      ssize_t n = recv(tap[1], buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) break;
      if (n == DEVICE_COMMAND_SIZE) {
        ADD_FAILURE() << "command " << (buf[0] | buf[1] << 8) << " without an address record";
        continue;
      }
      EXPECT_EQ(n, DEVICE_ADDRESS_SIZE);
      if (n != DEVICE_ADDRESS_SIZE) continue;
      raw_address r;
      std::memcpy(r.data(), buf, r.size());
      out.push_back(r);
      n = recv(tap[1], buf, sizeof buf, MSG_DONTWAIT);
      EXPECT_EQ(n, DEVICE_COMMAND_SIZE) << "no DEV_TICK after an address record";
      if (n == DEVICE_COMMAND_SIZE) {
        EXPECT_EQ(buf[0] | buf[1] << 8, DEV_TICK);
      }
    }
    return out;
  }

  // The same for records of IPv4 addresses, whose last two address bytes
  // must be 0.
  std::vector<driver_address> driver_records() {
    std::vector<driver_address> out;
    for (const raw_address &r : raw_driver_records()) {
      char text[IP_TEXT_SIZE];
      format_ip(text, r.data() + 2);
      out.push_back({static_cast<uint16_t>(r[0] | r[1] << 8), text,
                     static_cast<uint16_t>(r[8] | r[9] << 8)});
      EXPECT_EQ(r[6], 0);
      EXPECT_EQ(r[7], 0);
    }
    return out;
  }
};

// A cache keyed by address, destroyed with the test.
struct address_cache {
  idx_table *table;
  explicit address_cache(int size)
      : table(table_init(size, compare_address_key, create_address_entry, free_entry)) {}
  ~address_cache() { table_destroy(table); }
  track_entry *find(const char *text) {
    ip_address a;
    if (!parse_ip_address(text, &a)) return nullptr;
    return static_cast<track_entry *>(table_find(&a, table));
  }
};
