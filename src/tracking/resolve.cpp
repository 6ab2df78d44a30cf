// Which workstation, site and proxy an access belongs to: the entries are
// found or made in their caches, their rows read or made, and accesses
// through a SOCKS or web proxy are moved to the real destination.
#include "tracking/resolve.h"

#include <cstdio>
#include <array>
#include <cstring>
#include <string_view>

#include "base/byte_cursor.h"
#include "base/logs.h"
#include "store/store.h"
#include "tracking/entity_db.h"
#include "tracking/entries.h"
#include "tracking/host_names.h"
#include "tracking/masks.h"
#include "tracking/table.h"

namespace {

// The cached entry for an address, or, with the cache full (or not made),
// the caller's scratch entry made fresh for this one access.
track_entry *cached_or_scratch(idx_table *cache, const ip_address &address, track_entry *scratch,
                               bool *from_cache) {
  void *found = cache ? table_insert(&address, cache) : nullptr;
  *from_cache = found != nullptr;
  if (found) return static_cast<track_entry *>(found);
  if (!scratch) return nullptr;
  std::memset(scratch, 0, sizeof *scratch);
  scratch->id = -1;
  scratch->address = address;
  return scratch;
}

void set_blank_name(track_entry *entry) { std::snprintf(entry->name, sizeof entry->name, " "); }

// A workstation that is itself a proxy is linked to its proxy row both
// ways, once: afterwards its type is 5.
void link_workstation_proxy(track_entry *proxy) {
  track_entry *client =
      client_cache ? static_cast<track_entry *>(table_find(&proxy->address, client_cache))
                   : nullptr;
  // A workstation without a row of its own has no id to link; it is linked
  // once its row exists.
  if (!client || client->type == ENTRY_PROXY || client->id < 1) return;
  vprint("updateing workstation proxy\n");
  db_exec_query("UPDATE Workstations SET Proxy = ? WHERE WorkstationId = ?;",
                "UPDATE Workstation to proxy failed\n", kw_db, {proxy->id, client->id});
  client->type = ENTRY_PROXY;
  db_exec_query("UPDATE Proxys Set Proxy = ? WHERE ProxId = ?;",
                "UPDATE proxy with workstation failed\n", kw_db, {client->id, proxy->id});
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

track_entry *lookup_client(const ip_address &address, const uint8_t mac[6], track_entry *scratch) {
  if (is_local_address(address) != 1 && WORKMODE == 1) {
    char text[IP_ADDRESS_TEXT_SIZE];
    format_ip_address(text, address);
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

track_entry *lookup_site(const ip_address &address, track_entry *scratch) {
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

track_entry *lookup_proxy(const ip_address &address, track_entry *scratch) {
  if (ip_is_v4(address) ? ip_v4(address)[0] == 0 : address == ip_address{}) return nullptr;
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

void check_socks_proxy(track_entry *client, access_route *route) {
  if (!client || client->socks_pending != 1) return;
  // The connect belongs to the access that goes through that SOCKS server;
  // an access to another server in between is its own, and the connect
  // stays pending for the one through the server. A connect whose server
  // is not known (0.0.0.0) cannot be matched so: the next access takes it.
  static const ip_address UNKNOWN_V4 = ip_from_v4(std::array<uint8_t, 4>{}.data());
  const bool unknown = client->socks_server == UNKNOWN_V4 || client->socks_server == ip_address{};
  if (!unknown && client->socks_server != route->site) return;
  // The server contacted is the SOCKS proxy; the access goes to the
  // destination of the connect, once.
  route->proxy = route->site;
  route->site = client->socks_address;
  client->socks_pending = 0;
  route->port = static_cast<uint16_t>(client->socks_port);
  client->socks_port = DEFAULT_HTTP_PORT;
  vprint("CHECK_SOCKS_PROXY OK\n");
}

//   http://host[:port][path]   (or HTTP://), at most two characters in
int check_proxy_url(const device_access *record, access_route *route) {
  const size_t start = route->text_offset < sizeof record->text ? route->text_offset
                                                                : sizeof record->text;
  const uint8_t *text = record->text + start;
  byte_cursor in(text, strnlen(reinterpret_cast<const char *>(text), sizeof record->text - start));

  const std::string_view all = in.peek_rest();
  size_t scheme = all.find("http://");
  if (scheme == std::string_view::npos) scheme = all.find("HTTP://");
  if (scheme == std::string_view::npos || scheme > 2) return 0;
  in.skip(scheme + 7);

  const std::string_view host = in.until_any("/:");
  if (host.size() >= PROXY_HOST_LIMIT) return 0;
  int port = DEFAULT_HTTP_PORT;
  if (in.peek() == ':') {
    in.skip(1);
    const std::string_view field = in.until_any("/:");
    port = url_port(field.substr(0, leading_digits(field)));
  }

  char host_text[PROXY_HOST_LIMIT];
  std::snprintf(host_text, sizeof host_text, "%.*s", static_cast<int>(host.size()), host.data());
  ip_address resolved;
  if (!resolve_host(host_text, &resolved)) return 0;

  vprint("HAVE IP for :%s\n", host_text);
  route->text_offset = start + in.pos;  // the path is what is described
  route->port = static_cast<uint16_t>(port);
  route->proxy = route->site;
  route->site = resolved;
  return 1;
}

int check_proxy_url(const device_event *record, access_route *route) {
  device_access access;
  device_access_from_event(record, &access);
  return check_proxy_url(&access, route);
}

int resolve_access(access_request *request, const device_access *record, access_route *route) {
  route->site = record->site_address;
  route->proxy = ip_from_v4(std::array<uint8_t, 4>{}.data());
  route->port = record->port;
  route->text_offset = 0;

  track_entry *client = lookup_client(record->client_address, record->client_mac, request->client);
  if (!client) return 0;
  request->client = client;

  check_socks_proxy(client, route);
  check_proxy_url(record, route);

  new_site_host_name =
      std::string_view(request->host_name, strnlen(request->host_name, sizeof request->host_name));
  request->site = lookup_site(route->site, request->site);
  new_site_host_name = {};
  request->proxy = lookup_proxy(route->proxy, request->proxy);
  return 1;
}
