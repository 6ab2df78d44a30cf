// Counting and recording one resolved access, and automatic blocking.
#pragma once

struct access_request;

void record_access(access_request *request);
void update_clientcount_db(access_request *request);
void update_sitecount_db(access_request *request);
void update_Proxcount_db(access_request *request);
void update_usercount_db(access_request *request);
void insert_pagexref_db(access_request *request, int violation);
void autoblock_site(access_request *request);
void print_access(access_request *request);

// Test seam: when set, sees every usage event that recording sends to the
// rule engine, in the order sent.
using record_event_fn = void (*)(int event_type, int object_type, int object_id);
extern record_event_fn record_event_observer;
