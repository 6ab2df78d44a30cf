// Placeholder: replaced by the real implementation.
#include "tracking/record.h"
void record_access(access_request *) {}
void update_clientcount_db(access_request *) {}
void update_sitecount_db(access_request *) {}
void update_Proxcount_db(access_request *) {}
void update_usercount_db(access_request *) {}
void insert_pagexref_db(access_request *, int) {}
void autoblock_site(access_request *) {}
void print_access(access_request *) {}
