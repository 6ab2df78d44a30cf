// Cache ageing. Walks go slot by slot: a record never moves, so removing
// the current one and going on at the next index is safe, and `count` is
// re-read at every step because it drops when the top slots empty.
#include "tracking/ageing.h"

#include <cstdio>
#include <cstring>

#include "base/address_text.h"
#include "base/logit.h"
#include "base/logs.h"
#include "base/printable.h"
#include "tracking/entries.h"
#include "tracking/table.h"
#include "tracking/tracking.h"

namespace {

// More than an hour without an access.
constexpr int IDLE_MINUTES = 60;

bool is_idle(const track_entry *entry) { return minute_count - entry->last_seen > IDLE_MINUTES; }

track_entry *slot_entry(idx_table *table, int index) {
  return static_cast<track_entry *>(table->slots[index]);
}

// A user can be linked from several workstations (logged in at one after
// another without logging out), so deleting it through one of them would
// leave the others pointing at freed memory. Every link goes before the
// entry does.
void unlink_user(track_entry *user) {
  for (int i = 0; i < client_cache->count; ++i) {
    track_entry *ws = slot_entry(client_cache, i);
    if (ws && ws->user == user) ws->user = nullptr;
  }
}

void delete_forced_out_user(track_entry *user) {
  // The name came from the network (a login): escaped, it cannot end the
  // line early or forge another.
  char shown[ENTRY_NAME_SIZE * 4];
  printable_text(user->name, strnlen(user->name, sizeof user->name), shown, sizeof shown);
  logit(err_log, "DELETE OLD USER [%s]\n", shown);
  unlink_user(user);
  // Its name is its key; free_entry clears it, so the key is copied first.
  char name[ENTRY_NAME_SIZE];
  std::snprintf(name, sizeof name, "%s", user->name);
  if (user_cache) table_delete(name, user_cache);
}

// Closes a surf session the once-a-minute flush has not closed; nothing of
// it is written to the store.
void end_surf_session(track_entry *ws, const char *address) {
  const int minutes = ws->last_seen - ws->first_seen;
  vprint("%d %d ", ws->last_seen, ws->first_seen);
  vprint("DSurfTime [%s] = %d\n", address, minutes);
  logit(err_log, "%d %d DSurfTime [%s] = %d", ws->last_seen, ws->first_seen, address, minutes);
  ws->first_seen = 0;
}

void age_clients() {
  for (int i = 0; i < client_cache->count; ++i) {
    track_entry *ws = slot_entry(client_cache, i);
    if (!ws || !is_idle(ws)) continue;
    if (ws->user && ws->user->type == ENTRY_FORCED_OUT) delete_forced_out_user(ws->user);
    if (ws->user) continue;  // a logged-in user keeps the workstation, however idle
    char address[IP_ADDRESS_TEXT_SIZE];
    format_ip_address(address, ws->address);
    if (ws->first_seen != 0) end_surf_session(ws, address);
    vprint("DELETE [%s]\n", address);
    idx_rdelete(i, client_cache, 3);
  }
}

void age_sites() {
  for (int i = 0; i < site_cache->count; ++i) {
    track_entry *site = slot_entry(site_cache, i);
    if (!site || !is_idle(site)) continue;
    char address[IP_ADDRESS_TEXT_SIZE];
    format_ip_address(address, site->address);
    vprint("DELETE [%s]\n", address);
    idx_rdelete(i, site_cache, 3);
  }
}

}  // namespace

void age_caches() {
  if (client_cache) {
    vprint("Client Cache before :%d\n", client_cache->count - 1);
    age_clients();
    vprint("Client Cache after  :%d\n", client_cache->count - 1);
  }
  if (site_cache) {
    vprint("Site Cache before :%d\n", site_cache->count - 1);
    age_sites();
    vprint("Site Cache after  :%d\n", site_cache->count - 1);
  }
}
