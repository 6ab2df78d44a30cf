// What the monitor reads about its host from the registry entries of the
// capture driver and its adapter, and the small host services start-up
// uses: leftover temporary files, the sockets library.
#include "service/host.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "base/address_text.h"
#include "base/logs.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/sockets.h"
#include "service/kwmon.h"
#include "store/registry_settings.h"
#include "store/store.h"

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
