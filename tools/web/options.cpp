// Command-line options of vantrel-web, and the store the registry names.
#include "options.h"

#include <charconv>
#include <cstdio>
#include <string_view>

#include "base/address_text.h"
#include "base/ip_address.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "store/db.h"
#include "store/registry_settings.h"

namespace {

// The capture driver's parameters hold the installation folder and, for
// a store on a PostgreSQL server, its URI; the monitor reads its store
// from there too, and keeps as much of each value as these sizes.
const char *const INSTALL_KEY = "SYSTEM\\CurrentControlSet\\Services\\KAPTR\\Parameters";
constexpr size_t INSTALL_DIR_SIZE = 80;
constexpr size_t STORE_URI_SIZE = 4096;
const char *const STORE_FILE = "KWData.mdb";

bool parse_int(std::string_view s, int lo, int hi, int *out) {
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty() || v < lo || v > hi) return false;
  *out = v;
  return true;
}

// ADDR:PORT with a dotted IPv4 address, or [ADDR]:PORT with an IPv6 one
// (the brackets keep its colons from the port's, as in a URL).
bool parse_listen(std::string_view s, web_options *o) {
  const size_t colon = s.rfind(':');
  if (colon == std::string_view::npos) return false;
  int port = 0;
  if (!parse_int(s.substr(colon + 1), 1, 65535, &port)) return false;
  const std::string_view host = s.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    const std::string_view inside = host.substr(1, host.size() - 2);
    ip_address address{};
    if (inside.find(':') == std::string_view::npos ||
        !parse_ip_address_n(inside.data(), inside.size(), &address))
      return false;
    // A mapped address is an IPv4 one: its listener is IPv4's.
    char text[IP_ADDRESS_TEXT_SIZE];
    format_ip_address(text, address);
    o->host = text;
  } else {
    uint8_t address[4];
    if (!parse_ip_text_n(host.data(), host.size(), address)) return false;
    char dotted[IP_TEXT_SIZE];
    format_ip(dotted, address);
    o->host = dotted;
  }
  o->port = port;
  return true;
}

}  // namespace

int parse_web_options(int argc, char **argv, web_options *o, std::string *error) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    auto value = [&](std::string_view &v) {
      if (i + 1 >= argc) {
        *error = std::string(a) + " needs a value";
        return false;
      }
      v = argv[++i];
      return true;
    };
    std::string_view v;
    if (a == "-h" || a == "--help") {
      o->help = true;
    } else if (a == "--listen") {
      if (!value(v)) return 2;
      if (!parse_listen(v, o)) {
        *error =
            "--listen takes ADDR:PORT with a dotted IPv4 address (such as 127.0.0.1:8040) or "
            "[ADDR]:PORT with an IPv6 one (such as [::1]:8040), not '" +
            std::string(v) + "'";
        return 2;
      }
    } else if (a == "--store") {
      if (!value(v)) return 2;
      if (v.empty()) {
        *error = "--store takes the store: a file's path or a postgresql:// URI";
        return 2;
      }
      o->store = v;
    } else if (a == "--signin-wait") {
      if (!value(v)) return 2;
      if (!parse_int(v, 0, 86400, &o->signin_wait_s)) {
        *error = "--signin-wait takes seconds, 0 to 86400, not '" + std::string(v) + "'";
        return 2;
      }
    } else if (a == "--busy-timeout") {
      if (!value(v)) return 2;
      if (!parse_int(v, 0, 60000, &o->busy_ms)) {
        *error = "--busy-timeout takes milliseconds, 0 to 60000, not '" + std::string(v) + "'";
        return 2;
      }
    } else if (a == "--admin") {
      if (!value(v)) return 2;
      o->admin_program = v;
    } else {
      *error = "unknown option '" + std::string(a) + "'";
      return 2;
    }
  }
  return 0;
}

int registry_store(std::string *out, std::string *error) {
  reg_key *key = nullptr;
  if (!reg_open_key(INSTALL_KEY, &key)) {
    *error = "the registry " + registry_path() + " has no installation key; give --store PATH|URI";
    return 0;
  }
  char dir[INSTALL_DIR_SIZE];
  const int has_dir = reg_query_value(key, "Path", dir, sizeof dir);
  reg_close_key(key);
  // Where the monitor finds it: in the driver's key, or else in the
  // monitor's own.
  char uri[STORE_URI_SIZE];
  const int has_uri = read_setting("Store", uri, sizeof uri);
  // The monitor takes a "Store" for its store, and refuses one that is no
  // URI rather than fall back to the file: so does this program.
  if (has_uri && uri[0]) {
    if (!db_is_uri(uri)) {
      *error = "the registry " + registry_path() +
               " has a \"Store\" that is no postgresql:// URI; give --store PATH|URI";
      return 0;
    }
    *out = uri;
    return 1;
  }
  if (!has_dir) {
    *error = "the registry " + registry_path() +
             " names no store (Store) and no installation folder (Path); give --store PATH|URI";
    return 0;
  }
  *out = std::string(dir) + STORE_FILE;
  return 1;
}

void print_web_usage() {
  std::printf(
      "usage: vantrel-web [--listen ADDR:PORT] [--store PATH|URI] [--signin-wait SECONDS]\n"
      "                   [--busy-timeout MS] [--admin PATH]\n"
      "\n"
      "Serves the store's reports, a live view of the accesses being recorded and the\n"
      "site and workstation policy to a browser. The store is only read; policy changes\n"
      "go to the running monitor through its command queue.\n"
      "\n"
      "options:\n"
      "  --listen ADDR:PORT     where to listen (default 127.0.0.1:8040); an IPv6\n"
      "                         address goes in brackets ([::1]:8040) and takes IPv6\n"
      "                         clients only\n"
      "  --store PATH|URI       the store: a file, or a PostgreSQL database as a\n"
      "                         postgresql:// URI (default: $VANTREL_STORE, else the\n"
      "                         registry's Store, else its Path + KWData.mdb). A password\n"
      "                         in a command line is seen by every user in the process\n"
      "                         list: keep it in libpq's password file, or pass the URI\n"
      "                         in VANTREL_STORE or the registry.\n"
      "  --signin-wait SECONDS  the first wait after failed sign-ins, doubled with each\n"
      "                         further one up to 15 minutes (default 60)\n"
      "  --busy-timeout MS      how long a read waits for a locked store (default 1500)\n"
      "  --admin PATH           vantrel-admin, for workstation restrictions (default: beside\n"
      "                         this program)\n"
      "  -h, --help             print this text\n");
}
