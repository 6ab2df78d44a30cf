// Placeholder: replaced by the real implementation.
#include "platform/paths.h"
std::string runtime_dir() { return "/run/vantrel"; }
std::string device_path(const char *n) { return runtime_dir() + "/" + n; }
std::string pipe_path(const char *n) { return runtime_dir() + "/pipe/" + n; }
std::string queue_name(const char *n) { return std::string("/") + n; }
std::string registry_path() { return "/etc/vantrel/registry.reg"; }
std::string unit_dir() { return "/etc/systemd/system"; }
std::string systemctl_path() { return "systemctl"; }
int system_directory(char *, unsigned) { return 0; }
int program_file_path(char *, unsigned) { return 0; }
int file_delete(const char *) { return 0; }
