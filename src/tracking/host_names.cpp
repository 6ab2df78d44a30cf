// Name lookups for tracking: reverse lookups name new rows, forward
// lookups find where SOCKS requests and proxy URLs go.
#include "tracking/host_names.h"

#include <cstring>

#include "base/logs.h"
#include "base/printable.h"
#include "platform/sockets.h"

namespace {
constexpr size_t HOST_NAME_WALK = 100;
}  // namespace

void clean_host_name(char *name, size_t capacity) {
  // Quotes and bars would break the lines the name is later written into.
  // Only the first word is rewritten; the rest is kept as it came.
  size_t limit = capacity < HOST_NAME_WALK ? capacity : HOST_NAME_WALK;
  for (size_t i = 0; i < limit; i++) {
    char ch = name[i];
    if (ch == 0 || ch == '\n' || ch == '\r' || ch == ' ') break;
    if (ch == '"') name[i] = '`';
    if (ch == '|') name[i] = '!';
  }
}

int reverse_lookup(const ip_address &address, char *dest, size_t capacity) {
  if (!dest || capacity == 0) return 0;
  const int found = ip_is_v4(address) ? net_reverse_lookup(ip_v4(address), dest, capacity)
                                      : net_reverse_lookup6(address.bytes, dest, capacity);
  if (!found) return 0;
  clean_host_name(dest, capacity);
  return 1;
}

int resolve_host(const char *name, ip_address *address) {
  uint8_t found[4];
  if (net_forward_lookup(name, found) || net_parse_dotted(name, found)) {
    *address = ip_from_v4(found);
    return 1;
  }
  // The name came from a record: it must not forge log lines.
  char shown[4 * 255 + 1];
  printable_text(name, strnlen(name, 255), shown, sizeof shown);
  logit(err_log, "Reverse Resolve_ip Failed [%s]\n", shown);
  return 0;
}
