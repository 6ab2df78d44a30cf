#include "tracking/row_levels.h"

#include "tracking/entries.h"

void apply_site_levels(track_entry *entry, int usage, int monitor) {
  entry->flags = 0;
  entry->level = 0;
  if (usage == 0) {
    entry->flags = FLAG_OPEN;
  } else if (usage == 2 || usage == 3) {
    entry->flags = FLAG_RESTRICTED;
    entry->level = 2;
  }
  if (monitor == 0) entry->flags |= FLAG_NOMON;
}

void apply_client_levels(track_entry *entry, int usage, int forcelog, int monitor) {
  entry->flags = 0;
  entry->level = 0;
  if (usage == 1) {
    entry->flags = FLAG_RESTRICTED;
    entry->level = 2;
  }
  if (forcelog == 1) {
    entry->flags |= FLAG_FORCELOG;
    entry->level += 1;
  }
  if (monitor == 0) entry->flags |= FLAG_NOMON;
}
