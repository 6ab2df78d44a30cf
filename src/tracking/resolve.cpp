// Which workstation, site and proxy an access belongs to: the entries are
// found or made in their caches, their rows read or made, and accesses
// through a SOCKS or web proxy are moved to the real destination.
#include "tracking/resolve.h"

#include <cstdio>
#include <cstring>
#include <string_view>

#include "capture/events.h"
#include "capture/side_records.h"
#include "service/kwmon.h"
#include "store/store.h"
#include "tracking/entity_db.h"
#include "tracking/entries.h"
#include "tracking/masks.h"
#include "tracking/table.h"

namespace {

// The cached entry for an address, or, with the cache full (or not made),
// the caller's scratch entry made fresh for this one access.
track_entry *cached_or_scratch(idx_table *cache, const uint8_t address[4], track_entry *scratch,
                               bool *from_cache) {
  void *found = cache ? table_insert(address, cache) : nullptr;
  *from_cache = found != nullptr;
  if (found) return static_cast<track_entry *>(found);
  if (!scratch) return nullptr;
  std::memset(scratch, 0, sizeof *scratch);
  scratch->id = -1;
  std::memcpy(scratch->address, address, 4);
  return scratch;
}

void set_blank_name(track_entry *entry) { std::snprintf(entry->name, sizeof entry->name, " "); }

// A workstation that is itself a proxy is linked to its proxy row both
// ways, once: afterwards its type is 5.
void link_workstation_proxy(track_entry *proxy) {
  track_entry *client =
      client_cache ? static_cast<track_entry *>(table_find(proxy->address, client_cache))
                   : nullptr;
  // A workstation without a row of its own has no id to link; it is linked
  // once its row exists.
  if (!client || client->type == ENTRY_PROXY || client->id < 1) return;
  vprint("updateing workstation proxy\n");
  char sql[128];
  std::snprintf(sql, sizeof sql, "UPDATE Workstations SET Proxy = %d WHERE WorkstationId = %d;",
                proxy->id, client->id);
  db_exec_query(sql, "UPDATE Workstation to proxy failed\n", kw_db);
  client->type = ENTRY_PROXY;
  std::snprintf(sql, sizeof sql, "UPDATE Proxys Set Proxy = %d WHERE ProxId = %d;", client->id,
                proxy->id);
  db_exec_query(sql, "UPDATE proxy with workstation failed\n", kw_db);
}

constexpr size_t PROXY_HOST_LIMIT = 50;  // a host this long ends the check
constexpr int DEFAULT_HTTP_PORT = 80;

// The port digits after "host:"; a ':' followed by no number, or by one
// that is no TCP port (0, above 65535), stands for the default port.
int url_port(std::string_view digits) {
  long port = 0;
  for (char c : digits) {
    port = port * 10 + (c - '0');
    if (port > 65535) return DEFAULT_HTTP_PORT;
  }
  return port >= 1 ? static_cast<int>(port) : DEFAULT_HTTP_PORT;
}

size_t leading_digits(std::string_view text) {
  size_t n = 0;
  while (n < text.size() && text[n] >= '0' && text[n] <= '9') ++n;
  return n;
}

}  // namespace

track_entry *lookup_client(const uint8_t address[4], const uint8_t mac[6], track_entry *scratch) {
  if (is_local_address(address) != 1 && WORKMODE == 1) {
    char text[IP_TEXT_SIZE];
    format_ip(text, address);
    vprint("Access_cache_client = NULL   ip = [%s]\n", text);
    return nullptr;
  }
  bool from_cache;
  track_entry *entry = cached_or_scratch(client_cache, address, scratch, &from_cache);
  if (!entry) return nullptr;
  std::memcpy(entry->mac, mac, sizeof entry->mac);
  if (entry->id < 1) {
    entry->type = ENTRY_WORKSTATION;
    entry->user = nullptr;
    set_blank_name(entry);
    entry->id = lookup_client_db(entry);
  }
  return entry;
}

track_entry *lookup_site(const uint8_t address[4], track_entry *scratch) {
  bool from_cache;
  track_entry *entry = cached_or_scratch(site_cache, address, scratch, &from_cache);
  if (!entry) return nullptr;
  if (entry->id < 1) {
    entry->type = ENTRY_SITE;
    set_blank_name(entry);
    entry->id = lookup_site_db(entry);
  }
  return entry;
}

track_entry *lookup_proxy(const uint8_t address[4], track_entry *scratch) {
  if (address[0] == 0) return nullptr;
  bool from_cache;
  track_entry *entry = cached_or_scratch(proxy_cache, address, scratch, &from_cache);
  if (!entry) return nullptr;
  if (entry->id < 1) {
    set_blank_name(entry);
    entry->id = lookup_proxy_db(entry);
  }
  if (from_cache && entry->id > 0) link_workstation_proxy(entry);
  return entry;
}

void check_socks_proxy(access_request *request, device_event *record, uint8_t site[4],
                       uint8_t proxy[4]) {
  track_entry *client = request->client;
  if (!client || client->socks_pending != 1) return;
  // The server contacted is the SOCKS proxy; the access goes to the
  // destination of the connect, once.
  std::memcpy(proxy, site, 4);
  std::memcpy(site, client->socks_address, 4);
  client->socks_pending = 0;
  record->port = static_cast<uint16_t>(client->socks_port);
  client->socks_port = DEFAULT_HTTP_PORT;
  vprint("CHECK_SOCKS_PROXY OK\n");
}

void check_proxy_url(access_request *request, device_event *record, uint8_t site[4],
                     uint8_t proxy[4]) {
  const char *raw = reinterpret_cast<const char *>(record->text);
  const std::string_view text(raw, strnlen(raw, sizeof record->text));

  // A request to a web proxy names the whole URL.
  size_t scheme = text.find("http://");
  if (scheme == std::string_view::npos) scheme = text.find("HTTP://");
  if (scheme == std::string_view::npos || scheme > 2) return;

  const size_t host_start = scheme + 7;
  size_t host_end = text.find_first_of("/:", host_start);
  if (host_end == std::string_view::npos) host_end = text.size();
  const std::string_view host = text.substr(host_start, host_end - host_start);
  if (host.size() >= PROXY_HOST_LIMIT) return;

  int port = DEFAULT_HTTP_PORT;
  size_t path_start = host_end;
  if (host_end < text.size() && text[host_end] == ':') {
    size_t port_end = text.find_first_of("/:", host_end + 1);
    if (port_end == std::string_view::npos) port_end = text.size();
    const std::string_view field = text.substr(host_end + 1, port_end - host_end - 1);
    port = url_port(field.substr(0, leading_digits(field)));
    path_start = port_end;
  }

  char host_text[PROXY_HOST_LIMIT];
  std::snprintf(host_text, sizeof host_text, "%.*s", static_cast<int>(host.size()), host.data());
  uint8_t resolved[4];
  if (!resolve_host(host_text, resolved)) return;

  vprint("HAVE IP for :%s\n", host_text);
  const std::string_view path = text.substr(path_start);
  std::snprintf(request->text, sizeof request->text, "%.*s", static_cast<int>(path.size()),
                path.data());
  // The path is a tail of the record's own text: move it to the front and
  // clear what it leaves behind.
  std::memmove(record->text, path.data(), path.size());
  std::memset(record->text + path.size(), 0, sizeof record->text - path.size());
  record->port = static_cast<uint16_t>(port);
  std::memcpy(proxy, site, 4);
  std::memcpy(site, resolved, 4);
}

int resolve_access(access_request *request, device_event *record) {
  uint8_t site[4];
  uint8_t proxy[4] = {0, 0, 0, 0};
  std::memcpy(site, record->site_address, 4);

  track_entry *client = lookup_client(record->client_address, record->client_mac, request->client);
  if (!client) return 0;
  request->client = client;

  check_socks_proxy(request, record, site, proxy);
  check_proxy_url(request, record, site, proxy);

  request->site = lookup_site(site, request->site);
  request->proxy = lookup_proxy(proxy, request->proxy);
  return 1;
}
