// A local IPv6 address without a row of its own joins the one row that has
// its MAC, on either store: the same statement on the SQLite file and on
// a shared PostgreSQL store, where only this monitor's rows (its Sensor)
// are joined.
#include <cstring>
#include <string>

#include "store/store_fixture.h"
#include "store/store_kind.h"
#include "tracking/entity_db.h"
#include "tracking/prefixes.h"
#include "tracking/tracking_fixture.h"

namespace {

class mac_merge : public on_each_store<tracking_test> {
 protected:
  void SetUp() override {
    on_each_store::SetUp();
    std::vector<ip_prefix> prefixes;
    std::vector<std::string> bad;
    parse_ip_prefix_list("2001:db8:1::/48", &prefixes, &bad);
    set_local_ipv6_prefixes(prefixes);
  }
  void TearDown() override {
    set_local_ipv6_prefixes({});
    on_each_store::TearDown();
    store_set_sensor("");
  }

  // The row the workstation's entry finds or makes.
  static int row_of(const char *address, const uint8_t mac[6]) {
    track_entry e;
    std::memset(&e, 0, sizeof e);
    EXPECT_EQ(parse_ip_address(address, &e.address), 1) << address;
    std::memcpy(e.mac, mac, 6);
    e.type = ENTRY_WORKSTATION;
    return lookup_client_db(&e);
  }
};

INSTANTIATE_TEST_SUITE_P(Stores, mac_merge, EACH_STORE, store_kind_name);

TEST_P(mac_merge, OneRowForTheAddressesOfOneMac) {
  const uint8_t dual[6] = {2, 0xaa, 0, 0, 0, 1}, shared[6] = {2, 0xaa, 0, 0, 0, 2};
  const int four = row_of("198.51.100.21", dual);
  ASSERT_GT(four, 0);
  EXPECT_EQ(row_of("2001:db8:1::21", dual), four);
  EXPECT_EQ(row_of("2001:db8:1:0:8a2e:370:7334:21", dual), four);
  EXPECT_EQ(q("select count(*) from Workstations where WorkStationMacAddress = '02aa00000001'"), 1);

  // Two rows with one MAC: the IPv6 address gets a row of its own.
  const int a = row_of("198.51.100.22", shared), b = row_of("198.51.100.23", shared);
  const int six = row_of("2001:db8:1::22", shared);
  EXPECT_GT(six, 0);
  EXPECT_NE(six, a);
  EXPECT_NE(six, b);
  EXPECT_EQ(qt("select WorkstationAddress from Workstations where WorkstationId = " +
               std::to_string(six)),
            "2001:db8:1::22");
}

// Clients prefer IPv6, so a dual-stack host's first access is often over
// it and makes an IPv6 row; once the host has its IPv4 row too, its later
// addresses join that one, not a row apiece. A MAC with only an IPv6 row
// joins it.
TEST_P(mac_merge, AnIPv6FirstHostsLaterAddressesJoinItsIPv4Row) {
  const uint8_t mac[6] = {2, 0xaa, 0, 0, 0, 4}, only6[6] = {2, 0xaa, 0, 0, 0, 5};
  const int first = row_of("2001:db8:1::41", mac);
  ASSERT_GT(first, 0);
  const int four = row_of("198.51.100.41", mac);
  ASSERT_GT(four, 0);
  EXPECT_NE(four, first);
  EXPECT_EQ(row_of("2001:db8:1:0:1c3:44ff:fe01:41", mac), four);
  EXPECT_EQ(row_of("2001:db8:1:0:77aa:e1:2:41", mac), four);
  EXPECT_EQ(q("select count(*) from Workstations where WorkStationMacAddress = '02aa00000004'"), 2);

  const int six = row_of("2001:db8:1::51", only6);
  ASSERT_GT(six, 0);
  EXPECT_EQ(row_of("2001:db8:1:0:9f:3:2:51", only6), six);
}

// On a shared store another monitor's row with the MAC is that monitor's
// workstation, not this one's.
TEST_P(mac_merge, OnlyThisSensorsRowsAreJoined) {
  const uint8_t mac[6] = {2, 0xaa, 0, 0, 0, 3};
  store_set_sensor("north");
  const int north = row_of("198.51.100.31", mac);
  ASSERT_GT(north, 0);
  store_set_sensor("south");
  const int south = row_of("2001:db8:1::31", mac);
  ASSERT_GT(south, 0);
  if (store_by_sensor())
    EXPECT_NE(south, north);
  else
    EXPECT_EQ(south, north);  // an SQLite file is one monitor's
}

}  // namespace
