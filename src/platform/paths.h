// Locations of the host resources the monitor uses. Each can be moved with
// an environment variable so tests, the demo and several monitors on one
// machine never touch the real ones.
#pragma once
#include <string>

std::string runtime_dir();        // $VANTREL_RUNTIME_DIR, default /run/vantrel
std::string device_path(const char *name);  // runtime_dir()/NAME
std::string pipe_path(const char *name);    // runtime_dir()/pipe/NAME
std::string queue_name(const char *name);   // "/" + $VANTREL_MQ_PREFIX + NAME
std::string registry_path();      // $VANTREL_REGISTRY, default /etc/vantrel/registry.reg
std::string unit_dir();           // $VANTREL_UNIT_DIR, default /etc/systemd/system
std::string systemctl_path();     // $VANTREL_SYSTEMCTL, else "systemctl" on PATH

// The system directory (leftover temporary files live there). Copies
// $VANTREL_SYSTEM_DIR (default /var/tmp) into out; 0 when it does not fit.
int system_directory(char *out, unsigned size);

// Full path of the running program (/proc/self/exe); 0 when it does not fit.
int program_file_path(char *out, unsigned size);

// Removes a file; 1 removed, 0 missing or not removable.
int file_delete(const char *path);
