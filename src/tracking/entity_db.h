// The rows behind the tracking entries: read, or made with the defaults of
// a newly seen address, and read back.
#pragma once

struct track_entry;
struct access_request;

int get_siteid_db(track_entry *entry);
int get_proxid_db(track_entry *entry);
int get_clientid_db(track_entry *entry);
int lookup_site_db(track_entry *entry);
int lookup_proxy_db(track_entry *entry);
int lookup_client_db(track_entry *entry);
int get_pageid_db(access_request *request);
int lookup_page_db(access_request *request);
