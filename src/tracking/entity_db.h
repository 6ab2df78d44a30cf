// The rows behind the tracking entries: read, or made with the defaults of
// a newly seen address, and read back.
#pragma once
#include <string_view>

struct track_entry;
struct access_request;

int get_siteid_db(track_entry *entry);
int get_proxid_db(track_entry *entry);
int get_clientid_db(track_entry *entry);
int lookup_site_db(track_entry *entry);
int lookup_proxy_db(track_entry *entry);
int lookup_client_db(track_entry *entry);
int get_pageid_db(access_request *request);
// On PostgreSQL in a pass (db_defers_writes), the page row is made with
// the pass's end if it is missing, and page_id is 0: the access row finds
// the page by site and text (insert_pagexref_db); the return is then 1.
int lookup_page_db(access_request *request);
// The pages a pass found or made are known until a batch is lost or the
// daily cleanup runs, whichever monitor runs it.
void forget_known_pages();
// The access's Hosts row (host_id), found or made, when it carries a host
// name; 1 also without one. On PostgreSQL in a pass the row is made with
// the pass's end, as the pages are, and host_id is 0.
int lookup_host_db(access_request *request);
// The host name the access being resolved carried, for the site row it
// makes: its SiteName when the reverse lookup gives none.
extern std::string_view new_site_host_name;
void forget_known_hosts();
// One access counted on its Hosts row: at once, or with the pass's
// increments (deferring) written by write_host_counts, after the rows the
// pass makes.
void count_host_access(const access_request *request, bool passed, bool deferring);
void write_host_counts();
void forget_host_counts();
