// What the monitor reads about its host from the registry entries of the
// capture driver and its adapter, and the small host services start-up
// uses: leftover temporary files, the sockets library.
#include "service/host.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/address_text.h"
#include "base/ip_address.h"
#include "base/logs.h"
#include "base/printable.h"
#include "platform/interfaces.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/sockets.h"
#include "service/kwmon.h"
#include "store/registry_settings.h"
#include "store/store.h"
#include "tracking/prefixes.h"

uint8_t local_address[4];
char local_mask_text[16];

const char *const KAPTR_PARAMETERS_KEY = "SYSTEM\\CurrentControlSet\\Services\\KAPTR\\Parameters";

namespace {

constexpr size_t BIND_SIZE = 30;
constexpr size_t IP_ADDRESS_SIZE = 30;
constexpr unsigned SYSTEM_DIR_SIZE = 200;
constexpr size_t STORE_URI_SIZE = 4096;
constexpr size_t SENSOR_SIZE = 256;

const char *const OPEN_FAILED = "Failed to open KAPTR install parameters.";
const char *const READ_FAILED = "Failed to find Install directory.";

}  // namespace

int get_install_dir(char *dest) {
  reg_key *key = nullptr;
  if (!reg_open_key(KAPTR_PARAMETERS_KEY, &key)) {
    vprint("Failed to open KAPTR install parameters.\n");
    return 0;
  }
  int ok = reg_query_value(key, "Path", dest, INSTALL_DIR_SIZE);
  reg_close_key(key);
  // "Store", when there, names a PostgreSQL database that takes the place
  // of the file in Path. It and "Sensor" belong beside Path, but one put
  // in the monitor's own key is taken from there rather than ignored.
  char store[STORE_URI_SIZE];
  store_set_uri(read_setting("Store", store, sizeof store) ? store : "");
  // "Sensor" tells this monitor's workstations from another's on a shared
  // store; absent, the host name.
  char sensor[SENSOR_SIZE];
  store_set_sensor(read_setting("Sensor", sensor, sizeof sensor) ? sensor : "");
  if (!ok) {
    vprint("Failed to find Install directory.\n");
    return 0;
  }
  return 1;
}

int get_adapter_address() {
  reg_key *key = nullptr;
  if (!reg_open_key(KAPTR_PARAMETERS_KEY, &key)) {
    logit(err_log, "%s", OPEN_FAILED);
    return 0;
  }
  char bind[BIND_SIZE];
  int ok = reg_query_value(key, "Bind", bind, sizeof bind);
  reg_close_key(key);
  if (!ok) {
    logit(err_log, "%s", READ_FAILED);
    return 0;
  }
  // As sscanf takes it: the literal "\Device\", then the name up to the
  // first white space. A value of another form names no adapter key.
  char adapter[BIND_SIZE] = "";
  if (std::sscanf(bind, "\\Device\\%29s", adapter) != 1) {
    logit(err_log, "%s", OPEN_FAILED);
    return 0;
  }
  std::string tcpip_key =
      std::string("SYSTEM\\CurrentControlSet\\Services\\") + adapter + "\\Parameters\\Tcpip";
  if (!reg_open_key(tcpip_key.c_str(), &key)) {
    logit(err_log, "%s", OPEN_FAILED);
    return 0;
  }
  // A multi-string's first entry is the first text of the buffer.
  char ip_text[IP_ADDRESS_SIZE];
  ok = reg_query_value(key, "IPAddress", ip_text, sizeof ip_text);
  reg_close_key(key);
  if (!ok) {
    logit(err_log, "%s", READ_FAILED);
    return 0;
  }
  // An octet out of range would be stored cut to a byte, giving a wrong
  // address and mask; such a text is refused instead.
  uint8_t address[4];
  if (!parse_ip_text(ip_text, address)) {
    logit(err_log, "IP Address [ %s ] is not an IPv4 address.", ip_text);
    return 0;
  }
  std::memcpy(local_address, address, sizeof local_address);
  adapter_mask_text(local_address, local_mask_text);
  logit(err_log, "IP Address [ %s ]", ip_text);
  logit(err_log, "LOCAL Mask [ %s ]", local_mask_text);
  return 1;
}

namespace {

constexpr size_t PREFIXES_SIZE = 1024;
constexpr int INTERFACE_ADDRESSES = 64;

// The adapter the Bind value names, read as get_adapter_address reads it;
// quietly empty when there is none.
std::string bound_adapter() {
  reg_key *key = nullptr;
  if (!reg_open_key(KAPTR_PARAMETERS_KEY, &key)) return "";
  char bind[BIND_SIZE];
  const int ok = reg_query_value(key, "Bind", bind, sizeof bind);
  reg_close_key(key);
  char adapter[BIND_SIZE] = "";
  if (!ok || std::sscanf(bind, "\\Device\\%29s", adapter) != 1) return "";
  return adapter;
}

// The prefixes of the interface's own IPv6 addresses. Link-local ones
// (fe80::/10) are left out: every link has that prefix, no access to a
// site comes from one, and taking it would make any host on any link of
// the capture local.
std::vector<ip_prefix> interface_prefixes(const std::string &adapter) {
  std::vector<ip_prefix> out;
  net_ipv6_address found[INTERFACE_ADDRESSES];
  const int n = net_interface_ipv6(adapter.c_str(), found, INTERFACE_ADDRESSES);
  for (int i = 0; i < n; ++i) {
    ip_address a, m;
    std::memcpy(a.bytes, found[i].address, 16);
    std::memcpy(m.bytes, found[i].netmask, 16);
    if (a.bytes[0] == 0xfe && (a.bytes[1] & 0xc0) == 0x80) continue;
    const ip_prefix p = prefix_of_netmask(a, m);
    bool known = false;
    for (const ip_prefix &q : out)
      known = known || (q.length == p.length && q.address == p.address);
    if (!known) out.push_back(p);
  }
  return out;
}

std::string prefix_texts(const std::vector<ip_prefix> &prefixes) {
  std::string text;
  for (const ip_prefix &p : prefixes) {
    char address[IP_ADDRESS_TEXT_SIZE];
    format_ip_address(address, p.address);
    if (!text.empty()) text += ", ";
    text += std::string(address) + "/" + std::to_string(p.length);
  }
  return text;
}

}  // namespace

int get_local_prefixes() {
  const std::string adapter = bound_adapter();
  std::vector<ip_prefix> prefixes;
  bool configured = false;
  reg_key *key = nullptr;
  const std::string tcpip_key =
      std::string("SYSTEM\\CurrentControlSet\\Services\\") + adapter + "\\Parameters\\Tcpip";
  if (!adapter.empty() && reg_open_key(tcpip_key.c_str(), &key)) {
    char text[PREFIXES_SIZE];
    configured = reg_query_value(key, "IPv6Prefixes", text, sizeof text) != 0;
    reg_close_key(key);
    if (configured) {
      std::vector<std::string> bad;
      parse_ip_prefix_list(text, &prefixes, &bad);
      for (const std::string &b : bad) {
        char shown[4 * PREFIXES_SIZE + 1];
        printable_text(b.data(), b.size(), shown, sizeof shown);
        logit(err_log, "IPv6Prefixes [ %s ] is not an IPv6 prefix: left out.", shown);
      }
    }
  }
  if (!configured && !adapter.empty()) prefixes = interface_prefixes(adapter);
  set_local_ipv6_prefixes(prefixes);
  if (prefixes.empty())
    logit(err_log,
          "No local IPv6 prefixes (no IPv6Prefixes, none on the adapter): no IPv6 "
          "workstation is local.");
  else
    logit(err_log, "IPv6 Prefixes [ %s ]", prefix_texts(prefixes).c_str());
  return static_cast<int>(prefixes.size());
}

int adapter_mask_text(const uint8_t address[4], char out[16]) {
  int a = address[0], b = address[1], c = address[2];
  if (a <= 127)
    std::snprintf(out, 16, "%03d.XXX.XXX.XXX", a);
  else if (a <= 191)
    std::snprintf(out, 16, "%03d.%03d.XXX.XXX", a, b);
  else if (a <= 239)
    std::snprintf(out, 16, "%03d.%03d.%03d.XXX", a, b, c);
  else
    return 0;
  return 1;
}

void cleanup() {
  static const char *const leftovers[] = {"/VAV1.tmp", "/VAV2.tmp", "/VAV3.tmp", "/VAV4.tmp",
                                          "/VAV5.tmp", "/Jet1.tmp", "/Jet2.tmp", "/Jet3.tmp"};
  char dir[SYSTEM_DIR_SIZE];
  if (!system_directory(dir, sizeof dir)) {
    vprint("cleanup : Failed to get System directory\n");
    return;
  }
  for (const char *name : leftovers) {
    std::string path = std::string(dir) + name;
    file_delete(path.c_str());  // a missing file is the usual case
  }
}

int socket_init() {
  if (!sockets_start()) {
    logit(err_log, "Initilization of Socket library failed.");
    return 0;
  }
  return 1;
}

void socket_cleanup() { sockets_stop(); }
