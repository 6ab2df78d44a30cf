// Host settings: the install directory and adapter address from the
// registry, the local mask, leftover temporary files and host names.
#include "service/host.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "service/kwmon.h"
#include "store/registry_settings.h"
#include "store/store.h"
#include "support/temp_install.h"
#include "tracking/prefixes.h"

namespace {

const char *const HEADER = "Windows Registry Editor Version 5.00\r\n\r\n";
const std::string KAPTR_KEY_LINE =
    "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\KAPTR\\Parameters]\r\n";
const std::string ETH0_KEY_LINE =
    "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\eth0\\Parameters\\Tcpip]\r\n";

// Points this process at a temp_install for one test and puts the
// environment back afterwards, so other tests in this program see no trace.
struct Host : ::testing::Test {
  temp_install inst{false};
  std::vector<std::pair<std::string, std::string>> saved;

  void SetUp() override {
    for (const auto &kv : inst.env()) {
      std::string name = kv.substr(0, kv.find('='));
      const char *old = std::getenv(name.c_str());
      saved.emplace_back(name, old ? old : std::string("\x01"));
    }
    inst.apply_env();
    std::memset(local_address, 0, sizeof local_address);
    local_mask_text[0] = 0;
    err_log = logit_init((inst.install_dir + "err.log").c_str(), 1);
    ASSERT_NE(err_log, nullptr);
  }
  void TearDown() override {
    logit_close(&err_log);
    verbose = 0;
    for (const auto &[name, value] : saved) {
      if (value == "\x01")
        unsetenv(name.c_str());
      else
        setenv(name.c_str(), value.c_str(), 1);
    }
  }
  std::string log() const { return inst.read_file("err.log"); }
  std::string address() const {
    char t[16];
    std::snprintf(t, sizeof t, "%d.%d.%d.%d", local_address[0], local_address[1], local_address[2],
                  local_address[3]);
    return t;
  }
};

TEST(AdapterMask, ByFirstOctet) {
  struct Case {
    uint8_t a[4];
    const char *mask;  // null: no mask
  };
  const Case cases[] = {
      {{10, 1, 2, 3}, "010.XXX.XXX.XXX"},     {{0, 9, 9, 9}, "000.XXX.XXX.XXX"},
      {{127, 0, 0, 1}, "127.XXX.XXX.XXX"},    {{128, 7, 2, 3}, "128.007.XXX.XXX"},
      {{150, 1, 2, 3}, "150.001.XXX.XXX"},    {{172, 16, 4, 9}, "172.016.XXX.XXX"},
      {{191, 255, 1, 1}, "191.255.XXX.XXX"},  {{192, 168, 5, 7}, "192.168.005.XXX"},
      {{200, 1, 2, 3}, "200.001.002.XXX"},    {{230, 0, 0, 1}, "230.000.000.XXX"},
      {{239, 1, 2, 3}, "239.001.002.XXX"},    {{240, 0, 0, 1}, nullptr},
      {{250, 0, 0, 1}, nullptr},              {{255, 255, 255, 255}, nullptr},
  };
  for (const auto &c : cases) {
    char out[16] = "unchanged";
    int r = adapter_mask_text(c.a, out);
    if (c.mask) {
      EXPECT_EQ(r, 1) << c.mask;
      EXPECT_STREQ(out, c.mask);
    } else {
      EXPECT_EQ(r, 0) << int(c.a[0]);
      EXPECT_STREQ(out, "unchanged");
    }
  }
}

std::vector<std::string> local_prefix_texts() {
  std::vector<std::string> out;
  for (const ip_prefix &p : local_ipv6_prefixes()) {
    char text[IP_ADDRESS_TEXT_SIZE];
    format_ip_address(text, p.address);
    out.push_back(std::string(text) + "/" + std::to_string(p.length));
  }
  return out;
}

TEST_F(Host, IPv6PrefixesFromTheRegistryValue) {
  inst.write_registry(inst.default_registry("198.51.100.1") +
                      "\"IPv6Prefixes\"=\"fd00:60::/64, 2001:db8:1::/4x,2001:db8:1::/48\"\r\n");
  EXPECT_EQ(get_local_prefixes(), 2);
  EXPECT_EQ(local_prefix_texts(), (std::vector<std::string>{"fd00:60::/64", "2001:db8:1::/48"}));
  const std::string text = log();
  EXPECT_NE(text.find("IPv6Prefixes [ 2001:db8:1::/4x ] is not an IPv6 prefix: left out.\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("IPv6 Prefixes [ fd00:60::/64, 2001:db8:1::/48 ]\n"), std::string::npos);
  EXPECT_EQ(text.find("No local IPv6 prefixes"), std::string::npos);
  set_local_ipv6_prefixes({});
}

// Without the value: the adapter's own prefixes, in a network namespace
// of the test's own with a stand-in eth0 (a veth); then, with no eth0
// either, none.
TEST_F(Host, IPv6PrefixesOfTheAdapterOrNone) {
  isolate_network();
  ASSERT_EQ(std::system("ip link add eth0 type veth peer name eth0p && ip link set eth0 up && ip link set eth0p up && "
                        "ip -6 addr add 2001:db8:5::1/64 dev eth0 nodad && "
                        "ip -6 addr add 2001:db8:5::2/64 dev eth0 nodad && "
                        "ip -6 addr add fd00:7::1/56 dev eth0 nodad && "
                        "ip -6 addr add fe80::1/64 dev eth0 nodad"),
            0);
  EXPECT_EQ(get_local_prefixes(), 2);
  std::vector<std::string> got = local_prefix_texts();
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"2001:db8:5::/64", "fd00:7::/56"}));  // no fe80::/64
  ASSERT_EQ(std::system("ip link del eth0"), 0);

  EXPECT_EQ(get_local_prefixes(), 0);
  EXPECT_TRUE(local_ipv6_prefixes().empty());
  const std::string text = log();
  const std::string none =
      "No local IPv6 prefixes (no IPv6Prefixes, none on the adapter): no IPv6 workstation is local.\n";
  const size_t at = text.find(none);
  EXPECT_NE(at, std::string::npos) << text;
  EXPECT_EQ(text.find(none, at + 1), std::string::npos);  // one line
}

TEST_F(Host, AdapterAddressFromTheRegistry) {
  ASSERT_EQ(get_adapter_address(), 1);
  EXPECT_EQ(address(), "198.51.100.1");
  EXPECT_STREQ(local_mask_text, "198.051.100.XXX");
  std::string text = log();
  EXPECT_NE(text.find("IP Address [ 198.51.100.1 ]\n"), std::string::npos) << text;
  EXPECT_NE(text.find("LOCAL Mask [ 198.051.100.XXX ]\n"), std::string::npos) << text;
}

TEST_F(Host, AdapterAddressWithoutAMaskKeepsTheMaskText) {
  inst.write_registry(inst.default_registry("250.0.0.1"));
  std::strcpy(local_mask_text, "");
  ASSERT_EQ(get_adapter_address(), 1);
  EXPECT_EQ(address(), "250.0.0.1");
  EXPECT_STREQ(local_mask_text, "");
}

TEST_F(Host, FirstEntryOfAMultiStringAddress) {
  // "203.0.113.5" as a one-entry list in UTF-16LE.
  inst.write_registry(std::string(HEADER) + KAPTR_KEY_LINE + "\"Bind\"=\"\\\\Device\\\\eth0\"\r\n" +
                      ETH0_KEY_LINE +
                      "\"IPAddress\"=hex(7):32,00,30,00,33,00,2e,00,30,00,2e,00,31,00,31,00,33,00,"
                      "2e,00,35,00,00,00,00,00\r\n");
  ASSERT_EQ(get_adapter_address(), 1);
  EXPECT_EQ(address(), "203.0.113.5");
  EXPECT_STREQ(local_mask_text, "203.000.113.XXX");
}

TEST_F(Host, AdapterAddressFailures) {
  const std::string bind = "\"Bind\"=\"\\\\Device\\\\eth0\"\r\n";
  const std::string ip = "\"IPAddress\"=\"198.51.100.1\"\r\n";
  // Three addresses in UTF-16LE: 38 bytes, more than the 30 read.
  const std::string three =
      "\"IPAddress\"=hex(7):31,00,39,00,38,00,2e,00,35,00,31,00,2e,00,31,00,30,00,30,00,2e,00,31,"
      "00,00,00,32,00,30,00,33,00,2e,00,30,00,2e,00,31,00,31,00,33,00,2e,00,39,00,00,00,32,00,30,"
      "00,33,00,2e,00,30,00,2e,00,31,00,31,00,33,00,2e,00,37,00,00,00,00,00\r\n";
  struct Case {
    const char *what;
    std::string registry;
    const char *message;
  };
  const Case cases[] = {
      {"no driver key", HEADER + ETH0_KEY_LINE + ip, "Failed to open KAPTR install parameters."},
      {"no Bind", HEADER + KAPTR_KEY_LINE + "\"Path\"=\"/x/\"\r\n" + ETH0_KEY_LINE + ip,
       "Failed to find Install directory."},
      {"Bind names no key", HEADER + KAPTR_KEY_LINE + "\"Bind\"=\"\\\\Device\\\\eth1\"\r\n" +
                                ETH0_KEY_LINE + ip,
       "Failed to open KAPTR install parameters."},
      {"Bind of another form", HEADER + KAPTR_KEY_LINE + "\"Bind\"=\"eth0\"\r\n" + ETH0_KEY_LINE + ip,
       "Failed to open KAPTR install parameters."},
      {"no IPAddress", HEADER + KAPTR_KEY_LINE + bind + ETH0_KEY_LINE, "Failed to find Install directory."},
      {"three addresses", HEADER + KAPTR_KEY_LINE + bind + ETH0_KEY_LINE + three,
       "Failed to find Install directory."},
      {"octet out of range", HEADER + KAPTR_KEY_LINE + bind + ETH0_KEY_LINE + "\"IPAddress\"=\"300.1.2.3\"\r\n",
       "IP Address [ 300.1.2.3 ] is not an IPv4 address."},
      {"not an address", HEADER + KAPTR_KEY_LINE + bind + ETH0_KEY_LINE + "\"IPAddress\"=\"dhcp\"\r\n",
       "IP Address [ dhcp ] is not an IPv4 address."},
  };
  for (const auto &c : cases) {
    inst.write_registry(c.registry);
    std::memset(local_address, 0, 4);
    local_mask_text[0] = 0;
    std::filesystem::remove(inst.install_dir + "err.log");
    logit_close(&err_log);
    err_log = logit_init((inst.install_dir + "err.log").c_str(), 1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(get_adapter_address(), 0) << c.what;
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(address(), "0.0.0.0") << c.what;
    EXPECT_STREQ(local_mask_text, "") << c.what;
    std::string text = log();
    EXPECT_NE(text.find(std::string(c.message) + "\n"), std::string::npos) << c.what << ": " << text;
    EXPECT_EQ(text.find("IP Address [ 198"), std::string::npos) << c.what;
  }
}

TEST_F(Host, BindNameEndsAtWhiteSpace) {
  inst.write_registry(std::string(HEADER) + KAPTR_KEY_LINE + "\"Bind\"=\"\\\\Device\\\\eth0 spare\"\r\n" +
                      ETH0_KEY_LINE + "\"IPAddress\"=\"10.1.2.3\"\r\n");
  ASSERT_EQ(get_adapter_address(), 1);
  EXPECT_EQ(address(), "10.1.2.3");
  EXPECT_STREQ(local_mask_text, "010.XXX.XXX.XXX");
}

TEST_F(Host, InstallDirHoldsAt79Characters) {
  const std::string dir79 = "/" + std::string(77, 'd') + "/", dir80 = "/" + std::string(78, 'd') + "/";
  ASSERT_EQ(dir79.size(), 79u);
  char dest[INSTALL_DIR_SIZE];
  inst.write_registry(std::string(HEADER) + KAPTR_KEY_LINE + "\"Path\"=\"" + dir79 + "\"\r\n");
  ASSERT_EQ(get_install_dir(dest), 1);
  EXPECT_EQ(std::string(dest), dir79);

  verbose = 1;
  inst.write_registry(std::string(HEADER) + KAPTR_KEY_LINE + "\"Path\"=\"" + dir80 + "\"\r\n");
  testing::internal::CaptureStdout();
  EXPECT_EQ(get_install_dir(dest), 0);
  std::fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Failed to find Install directory.\n");

  inst.write_registry(std::string(HEADER) + ETH0_KEY_LINE + "\"Path\"=\"/x/\"\r\n");
  testing::internal::CaptureStdout();
  EXPECT_EQ(get_install_dir(dest), 0);
  std::fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Failed to open KAPTR install parameters.\n");
  // Printed only: the logs are not open yet when this runs.
  EXPECT_EQ(log(), "");
}

TEST_F(Host, SensorFromTheRegistryElseTheHostName) {
  char host[256] = "";
  ASSERT_EQ(gethostname(host, sizeof host), 0);
  struct sensor_case {
    const char *name;
    std::string line;  // added to the parameters key
    std::string sensor;
  };
  const std::vector<sensor_case> cases = {
      {"named", "\"Sensor\"=\"site-north\"\r\n", "site-north"},
      {"absent", "", host},
      {"empty", "\"Sensor\"=\"\"\r\n", host},
  };
  for (const sensor_case &c : cases) {
    SCOPED_TRACE(c.name);
    store_set_sensor("left over");
    inst.write_registry(std::string(HEADER) + KAPTR_KEY_LINE + c.line + "\"Path\"=\"/x/\"\r\n");
    char dest[INSTALL_DIR_SIZE];
    ASSERT_EQ(get_install_dir(dest), 1);
    EXPECT_EQ(std::string(store_sensor()), c.sensor);
  }
  store_set_sensor("");
}

// Store and Sensor belong in the driver's key, ConsoleAccounts in the
// monitor's; each is found in the other key too rather than ignored, and
// where the two keys disagree the value's own key wins, with one line in
// err.log that names the value but not its contents (a URI may hold a
// password).
TEST_F(Host, SettingsFromEitherKeyTheirOwnKeyWinning) {
  const std::string monitor_key_line =
      "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Vantrel Monitor\\Parameters]\r\n";
  struct setting_case {
    const char *name;
    std::string driver_key;   // values added to the driver's key
    std::string monitor_key;  // and to the monitor's
    std::string store, sensor, accounts;
    const char *conflict;  // the value named in err.log, or none
  };
  const std::vector<setting_case> cases = {
      {"driver's key only", "\"Store\"=\"postgresql://a@/db1\"\r\n\"Sensor\"=\"north\"\r\n", "",
       "postgresql://a@/db1", "north", "", nullptr},
      {"monitor's key only", "",
       "\"Store\"=\"postgresql://b:secret@/db2\"\r\n\"Sensor\"=\"south\"\r\n"
       "\"ConsoleAccounts\"=\"root, @ops\"\r\n",
       "postgresql://b:secret@/db2", "south", "root, @ops", nullptr},
      {"both alike", "\"Store\"=\"postgresql://a@/db1\"\r\n",
       "\"Store\"=\"postgresql://a@/db1\"\r\n", "postgresql://a@/db1", "", "", nullptr},
      {"Store differs", "\"Store\"=\"postgresql://a@/db1\"\r\n",
       "\"Store\"=\"postgresql://b:secret@/db2\"\r\n", "postgresql://a@/db1", "", "", "Store"},
      {"ConsoleAccounts differs", "\"ConsoleAccounts\"=\"root\"\r\n",
       "\"ConsoleAccounts\"=\"operator\"\r\n", "", "", "operator", "ConsoleAccounts"},
  };
  char host[256] = "";
  ASSERT_EQ(gethostname(host, sizeof host), 0);
  for (const setting_case &c : cases) {
    SCOPED_TRACE(c.name);
    store_set_uri("left over");
    store_set_sensor("left over");
    inst.write_registry(std::string(HEADER) + KAPTR_KEY_LINE + c.driver_key + "\"Path\"=\"/x/\"\r\n\r\n" +
                        monitor_key_line + c.monitor_key);
    const size_t log_before = log().size();
    char dest[INSTALL_DIR_SIZE];
    ASSERT_EQ(get_install_dir(dest), 1);
    EXPECT_EQ(std::string(dest), "/x/");
    EXPECT_EQ(std::string(store_uri_setting()), c.store);
    EXPECT_EQ(std::string(store_sensor()), c.sensor.empty() ? std::string(host) : c.sensor);
    char accounts[512] = "left over";
    EXPECT_EQ(read_setting("ConsoleAccounts", accounts, sizeof accounts), c.accounts.empty() ? 0 : 1);
    EXPECT_EQ(std::string(accounts), c.accounts);
    const std::string logged = log().substr(log_before);
    if (c.conflict) {
      EXPECT_NE(logged.find(std::string("Setting \"") + c.conflict + "\" differs in"),
                std::string::npos)
          << logged;
    } else {
      EXPECT_EQ(logged, "");
    }
    EXPECT_EQ(logged.find("secret"), std::string::npos) << logged;
  }
  store_set_uri("");
  store_set_sensor("");
}

// At start-up the registry is read before err.log is open: the line
// waits for the store's start, which comes right after the log opens.
TEST_F(Host, ASettingsConflictFoundBeforeTheLogOpensIsLoggedAtTheStoresStart) {
  inst.write_registry(std::string(HEADER) + KAPTR_KEY_LINE + "\"Sensor\"=\"north\"\r\n\"Path\"=\"/x/\"\r\n\r\n" +
                      "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Vantrel "
                      "Monitor\\Parameters]\r\n\"Sensor\"=\"south\"\r\n");
  logit_close(&err_log);
  err_log = nullptr;
  char dest[INSTALL_DIR_SIZE];
  ASSERT_EQ(get_install_dir(dest), 1);
  EXPECT_EQ(std::string(store_sensor()), "north");
  err_log = logit_init((inst.install_dir + "err.log").c_str(), 1);
  ASSERT_NE(err_log, nullptr);
  EXPECT_EQ(log(), "");
  log_setting_conflicts();
  log_setting_conflicts();
  const std::string logged = log();
  const std::string line = "Setting \"Sensor\" differs in";
  ASSERT_NE(logged.find(line), std::string::npos) << logged;
  EXPECT_EQ(logged.find(line, logged.find(line) + 1), std::string::npos) << logged;
  store_set_sensor("");
}

TEST_F(Host, InstallDirOfTheTempInstall) {
  char dest[INSTALL_DIR_SIZE];
  ASSERT_EQ(get_install_dir(dest), 1);
  EXPECT_EQ(std::string(dest), inst.install_dir);
}

TEST_F(Host, CleanupDeletesTheEightLeftoversOnly) {
  const std::vector<std::string> leftovers = {"VAV1.tmp", "VAV2.tmp", "VAV3.tmp", "VAV4.tmp",
                                              "VAV5.tmp", "Jet1.tmp", "Jet2.tmp", "Jet3.tmp"};
  const std::vector<std::string> others = {"VAV6.tmp", "Jet4.tmp", "vav1.tmp", "VAV1.tmp.bak",
                                           "notes.txt"};
  for (const auto &n : leftovers) write_whole_file(inst.system_dir + "/" + n, "x");
  for (const auto &n : others) write_whole_file(inst.system_dir + "/" + n, "x");
  // One of the eight missing is passed over.
  std::filesystem::remove(inst.system_dir + "/VAV3.tmp");
  cleanup();
  for (const auto &n : leftovers) EXPECT_FALSE(std::filesystem::exists(inst.system_dir + "/" + n)) << n;
  for (const auto &n : others) EXPECT_TRUE(std::filesystem::exists(inst.system_dir + "/" + n)) << n;
}

TEST_F(Host, CleanupWithoutASystemDirectory) {
  // A folder name that does not fit the 200 bytes read.
  const std::string deep = inst.system_dir + "/" + std::string(200, 's');
  setenv("VANTREL_SYSTEM_DIR", deep.c_str(), 1);
  write_whole_file(inst.system_dir + "/VAV1.tmp", "x");
  verbose = 1;
  testing::internal::CaptureStdout();
  cleanup();
  std::fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "cleanup : Failed to get System directory\n");
  EXPECT_TRUE(std::filesystem::exists(inst.system_dir + "/VAV1.tmp"));
}

}  // namespace
