// A workstation's surf session lives in its entry: first_seen is the
// minute of its first access (0: none open), last_seen that of its latest.
#include "tracking/surftime.h"

#include <cstdio>

#include "base/address_text.h"
#include "base/logs.h"
#include "rules/usage_stats.h"
#include "tracking/entries.h"
#include "tracking/table.h"
#include "tracking/tracking.h"

void flush_surftime() {
  if (!client_cache) return;
  for (int i = 0; i < client_cache->count; ++i) {
    auto *entry = static_cast<track_entry *>(client_cache->slots[i]);
    if (!entry || entry->first_seen == 0 || minute_count - entry->last_seen <= 2) continue;
    std::printf("%d %d ", entry->last_seen, entry->first_seen);
    int minutes = entry->last_seen - entry->first_seen;
    if (minutes == 0) minutes = 1;
    entry->first_seen = 0;
    char address[IP_ADDRESS_TEXT_SIZE];
    format_ip_address(address, entry->address);
    std::printf("SurfTime [%s] = %d\n", address, minutes);
    logit(err_log, "SurfTime [%s] = %d", address, minutes);
    write_surftime(entry->id, entry->user ? entry->user->id : 0, minutes);
  }
}
