// Shared pieces of the entity-row readers and writers: sites and proxies
// are stored alike, and every new row needs a name for its address.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/ip_address.h"

struct track_entry;

// Where a site-like entry (site or proxy) keeps its row.
struct server_table {
  // The address is bound ('?'), never quoted into the text: it is a value.
  const char *select_sql;    // one bound parameter: the address text
  const char *select_error;  // "Select Failed @get_..."
  const char *id_column;
  const char *name_column;
  int32_t entry_type;
  const char *block_line;  // debug line for a blocked row
  const char *nomon_line;  // debug line for a not-monitored row, with the flags
  // Bound: address, name, usage level, first date, date, first time, time.
  const char *insert_sql;
  const char *insert_error;
};

extern const server_table SITE_TABLE;
extern const server_table PROXY_TABLE;

// Reads the row of entry's address into the entry (see get_siteid_db).
// *ran tells a select that could not run from one that found no row, so
// that a lookup never inserts a second row for an address whose first row
// it merely failed to read.
int get_server_row(track_entry *entry, const server_table &table, bool *ran);

// Makes the row of a newly seen address with the given usage level (named
// by a reverse lookup, monitored, dated now) and reads it back into the
// entry; the new id, or -1 when the insert failed.
int insert_server_row(track_entry *entry, const server_table &table, const char *address_text,
                      int usage, std::string_view fallback_name = {});

// Host name of address from a reverse lookup, else fallback (cleaned as a
// found name), else its dotted text.
void entity_row_name(const ip_address &address, const char *address_text, char *out,
                     size_t capacity, std::string_view fallback = {});

// New entries carry at most this many characters of their name until the
// row is read back.
constexpr size_t NEW_ENTRY_NAME_CHARS = 49;
void set_new_entry_name(track_entry *entry, const char *name);

// Room for a host name from the resolver (253 characters and the end).
constexpr size_t HOST_NAME_SIZE = 256;
