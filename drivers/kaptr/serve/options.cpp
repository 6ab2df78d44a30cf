// The driver's command line and its registry settings.
#include "serve/options.h"

#include <unistd.h>

#include <cstring>
#include <string_view>

#include "platform/paths.h"
#include "platform/registry.h"

namespace {

const char *const PARAMETERS_KEY = "SYSTEM\\CurrentControlSet\\Services\\KAPTR\\Parameters";
// The adapter is named after the Linux interface: "\Device\eth0".
constexpr std::string_view BIND_PREFIX = "\\Device\\";

const char *const USAGE =
    "usage: kaptr [--read FILE | --interface IF] [--enforce] [--print] [--socket PATH]\n"
    "             [--user NAME] [--foreground] [--hosts]\n"
    "\n"
    "Captures the traffic of the local network and serves the monitor its records\n"
    "over the device socket.\n"
    "\n"
    "  --read FILE       read a capture file (pcap or pcapng) instead of an interface;\n"
    "                    it is read once a monitor has connected, as fast as it takes\n"
    "                    the records, and the driver keeps serving until it leaves\n"
    "  --interface IF    capture on IF (default: the registry's Bind, \\Device\\IF)\n"
    "  --enforce         reset the connections of blocked accesses (registry: Enforce=1)\n"
    "  --print           no socket: print every record as a line on standard output\n"
    "  --hosts           with --print: the host records too, as a monitor that asks\n"
    "                    for them gets them\n"
    "  --socket PATH     the device socket (default: $VANTREL_RUNTIME_DIR/KAPTR)\n"
    "  --user NAME       the account to run as after start-up (default: kaptr)\n"
    "  --foreground      show the log on standard error too\n"
    "  --help            this text\n"
    "\n"
    "Settings: [HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\KAPTR\\Parameters]\n"
    "in $VANTREL_REGISTRY (default /etc/vantrel/registry.reg): Path (kaptr.log goes\n"
    "there), Bind, Enforce, DeviceAccounts.\n";

// "--name VALUE" or "--name=VALUE". 1 matched (value set), 0 not this
// option, -1 matched but the value is missing.
int option_value(int argc, char **argv, int *i, std::string_view name, std::string *value) {
  std::string_view arg = argv[*i];
  if (arg == name) {
    if (*i + 1 >= argc) return -1;
    *value = argv[++*i];
    return 1;
  }
  if (arg.size() > name.size() && arg.substr(0, name.size()) == name && arg[name.size()] == '=') {
    *value = std::string(arg.substr(name.size() + 1));
    return 1;
  }
  return 0;
}

bool read_value(reg_key *key, const char *name, std::string *out) {
  char buf[4096];
  if (!reg_query_value(key, name, buf, sizeof buf)) return false;
  *out = buf;
  return true;
}

}  // namespace

int options_parse(int argc, char **argv, kaptr_options *o, std::string *error) {
  struct valued {
    const char *name;
    std::string *target;
  };
  const valued valued_options[] = {
      {"--read", &o->read_file},
      {"--interface", &o->interface},
      {"--socket", &o->socket_path},
      {"--user", &o->user},
  };
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--enforce") {
      o->enforce = true;
    } else if (arg == "--print") {
      o->print = true;
    } else if (arg == "--hosts") {
      o->hosts = true;
    } else if (arg == "--foreground") {
      o->foreground = true;
    } else if (arg == "--help" || arg == "-h") {
      o->help = true;
    } else {
      int matched = 0;
      for (const valued &v : valued_options) {
        matched = option_value(argc, argv, &i, v.name, v.target);
        if (matched == -1) {
          *error = std::string(v.name) + " needs a value";
          return 0;
        }
        if (matched == 1) {
          if (v.target->empty()) {
            *error = std::string(v.name) + " needs a value";
            return 0;
          }
          break;
        }
      }
      if (!matched) {
        *error = "unknown option " + std::string(arg);
        return 0;
      }
    }
  }
  if (!o->read_file.empty() && !o->interface.empty()) {
    *error = "--read and --interface exclude each other";
    return 0;
  }
  return 1;
}

namespace {

// A whole number in [low, high] from the registry; a value that is not one
// leaves the default with a note saying so.
void read_number(reg_key *key, const char *name, unsigned long low, unsigned long high,
                 unsigned long *out, kaptr_options *o) {
  std::string value;
  if (!read_value(key, name, &value)) return;
  unsigned long n = 0;
  bool ok = !value.empty() && value.size() <= 10;
  for (char ch : value) {
    ok = ok && ch >= '0' && ch <= '9';
    if (ok) n = n * 10 + static_cast<unsigned long>(ch - '0');
  }
  if (ok && n >= low && n <= high) {
    *out = n;
    return;
  }
  o->notes.push_back("registry: " + std::string(name) + " \"" + value + "\" is not a number from " +
                     std::to_string(low) + " to " + std::to_string(high) + "; the default is used");
}

}  // namespace

void options_read_registry(kaptr_options *o) {
  // No file is an ordinary case (a test, a capture read by hand), not a
  // parse error worth a line on stderr.
  std::string file = registry_path();
  if (access(file.c_str(), F_OK) != 0) {
    o->notes.push_back("registry: no file " + file + "; the command line's settings only");
    return;
  }
  reg_key *key = nullptr;
  if (!reg_open_key(PARAMETERS_KEY, &key)) {
    o->notes.push_back("registry: no key " + std::string(PARAMETERS_KEY) +
                       "; the command line's settings only");
    return;
  }
  std::string value;
  if (read_value(key, "Path", &value) && !value.empty()) {
    if (value.back() != '/') value.push_back('/');
    o->log_dir = value;
  }
  // A file to read names no interface: Bind is the live capture's.
  if (o->interface.empty() && o->read_file.empty() && read_value(key, "Bind", &value)) {
    std::string_view bind = value;
    if (bind.substr(0, BIND_PREFIX.size()) == BIND_PREFIX) {
      bind.remove_prefix(BIND_PREFIX.size());
      // As the monitor reads it: the name ends at the first white space.
      size_t end = bind.find_first_of(" \t\r\n");
      o->interface = std::string(bind.substr(0, end));
    }
    if (o->interface.empty())
      o->notes.push_back("registry: Bind \"" + value + "\" names no interface (\\Device\\NAME)");
  }
  if (!o->enforce && read_value(key, "Enforce", &value)) o->enforce = value == "1";
  read_number(key, "HoldBytes", 0, 16ul << 20, &o->hold_bytes, o);
  read_number(key, "HoldSeconds", 1, 600, &o->hold_seconds, o);
  read_number(key, "HalfOpenSeconds", 1, 300, &o->half_open_seconds, o);
  if (read_value(key, "DeviceAccounts", &value)) {
    o->accounts = value;
    o->accounts_set = true;
  }
  reg_close_key(key);
}

const char *options_usage() { return USAGE; }
