// Where the host resources live. Every location can be moved with a
// VANTREL_* variable; an empty variable counts as unset.
#include "platform/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace {

std::string from_env(const char *name, const char *fallback) {
  const char *v = std::getenv(name);
  return (v && *v) ? std::string(v) : std::string(fallback);
}

int copy_out(const std::string &text, char *out, unsigned size) {
  if (!out || size == 0) return 0;
  if (text.size() + 1 > size) {
    out[0] = 0;
    return 0;
  }
  std::memcpy(out, text.c_str(), text.size() + 1);
  return 1;
}

bool is_executable_file(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::string runtime_dir() { return from_env("VANTREL_RUNTIME_DIR", "/run/vantrel"); }
std::string device_path(const char *name) { return runtime_dir() + "/" + name; }
std::string pipe_path(const char *name) { return runtime_dir() + "/pipe/" + name; }
std::string queue_name(const char *name) {
  return "/" + from_env("VANTREL_MQ_PREFIX", "") + name;
}
std::string registry_path() { return from_env("VANTREL_REGISTRY", "/etc/vantrel/registry.reg"); }
std::string unit_dir() { return from_env("VANTREL_UNIT_DIR", "/etc/systemd/system"); }

std::string systemctl_path() {
  const char *forced = std::getenv("VANTREL_SYSTEMCTL");
  if (forced && *forced) return forced;
  // The full path when PATH has one, so a caller that does not search PATH
  // itself still finds it; the bare name otherwise.
  const char *path = std::getenv("PATH");
  if (path) {
    const char *p = path;
    for (;;) {
      const char *end = std::strchr(p, ':');
      std::string dir = end ? std::string(p, end) : std::string(p);
      if (dir.empty()) dir = ".";
      std::string candidate = dir + "/systemctl";
      if (is_executable_file(candidate)) return candidate;
      if (!end) break;
      p = end + 1;
    }
  }
  return "systemctl";
}

int system_directory(char *out, unsigned size) {
  return copy_out(from_env("VANTREL_SYSTEM_DIR", "/var/tmp"), out, size);
}

int program_file_path(char *out, unsigned size) {
  if (!out || size == 0) return 0;
  ssize_t n = readlink("/proc/self/exe", out, size);
  // readlink does not terminate, and a result filling the whole buffer may
  // have been cut.
  if (n < 0 || static_cast<size_t>(n) >= size) {
    out[0] = 0;
    return 0;
  }
  out[n] = 0;
  return 1;
}

int file_delete(const char *path) { return (path && unlink(path) == 0) ? 1 : 0; }
