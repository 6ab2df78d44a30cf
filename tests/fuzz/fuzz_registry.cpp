// Fuzz target: a registry file of any content, opened and read as the
// monitor reads its host settings.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/registry.h"

namespace {

std::string registry_file() {
  static std::string path;
  if (path.empty()) {
    char tmpl[] = "/tmp/vantrel-fuzz-registry-XXXXXX";
    int fd = mkstemp(tmpl);
    if (fd >= 0) close(fd);
    path = tmpl;
    setenv("VANTREL_REGISTRY", path.c_str(), 1);
    std::atexit([] { unlink(path.c_str()); });
  }
  return path;
}

void read_values(const char *key_path) {
  reg_key *key = nullptr;
  if (!reg_open_key(key_path, &key)) return;
  char small[30], large[200];
  for (const char *name : {"Path", "Bind", "IPAddress", ""}) {
    reg_query_value(key, name, small, sizeof small);
    reg_query_value(key, name, large, sizeof large);
  }
  reg_close_key(key);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string path = registry_file();
  FILE *f = std::fopen(path.c_str(), "wb");
  if (!f) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  read_values("SYSTEM\\CurrentControlSet\\Services\\KAPTR\\Parameters");
  read_values("system\\currentcontrolset\\services\\eth0\\parameters\\tcpip");
  return 0;
}
