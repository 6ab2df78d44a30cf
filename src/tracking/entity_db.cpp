// Placeholder: replaced by the real implementation.
#include "tracking/entity_db.h"
int get_siteid_db(track_entry *) { return -1; }
int get_proxid_db(track_entry *) { return -1; }
int get_clientid_db(track_entry *) { return -1; }
int lookup_site_db(track_entry *) { return -1; }
int lookup_proxy_db(track_entry *) { return -1; }
int lookup_client_db(track_entry *) { return -1; }
int get_pageid_db(access_request *) { return -1; }
int lookup_page_db(access_request *) { return -1; }
