// The device socket (docs/device-protocol.md): the driver binds and
// listens, the monitor connects. One monitor at a time; one that leaves
// leaves the driver waiting for the next, who starts a new session.
//
// In a session the server answers the filter requests (through the filter
// hook), hands the commands and address records to the other hooks, and
// from DEV_INIT on sends records: the 'V' record first, then what was
// submitted, in order, without ever blocking. A record in an IPv6 form
// goes only to a session whose DEV_INIT asked for those forms; for any
// other it is passed over and counted; so is a host record for a session
// that did not ask for DEV_FORM_HOSTS, and a host record whose access
// record does not go out goes with it. Records submitted while no
// session has sent DEV_INIT are dropped and counted; so are those that
// find the queue full, unless the queue was made to keep everything (a
// file being read), when it grows and outlives a session instead.
#pragma once
#include <poll.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/logit.h"
#include "proto/device_records.h"

struct server_hooks {
  // A filter request's value (FILTER_PROMISCUOUS or FILTER_NONE): 1 done,
  // 0 refused. Other values are refused without a call.
  int (*filter)(uint32_t value, void *context) = nullptr;
  void (*session_start)(void *context) = nullptr;  // DEV_INIT: events flow
  void (*session_end)(void *context) = nullptr;    // the monitor left
  void (*local_address)(const uint8_t address[4], void *context) = nullptr;
  void (*quarter)(void *context) = nullptr;  // DEV_QUARTER
  void (*address)(const device_address *record, void *context) = nullptr;
  void (*address6)(const device_address6 *record, void *context) = nullptr;
  void (*host_block)(const device_host_block *record, void *context) = nullptr;
  void *context = nullptr;
};

struct server_config {
  std::string path;                // the socket file
  const char *accounts = nullptr;  // who may connect; null: root and this account
  const char *version = "";        // the 'V' record's text
  size_t queue_records = 65536;
  bool keep_records = false;  // grow instead of dropping; keep across sessions
  LOGHANDLE log = nullptr;
};

// The send buffer asked for on each connection: about a second of records
// waits in the socket (device-protocol.md, "Pace").
constexpr int SERVER_SEND_BUFFER = 12 << 20;

struct server_counts {
  uint64_t accepted;      // sessions begun
  uint64_t refused;       // peers not named by the accounts
  uint64_t busy;          // connects refused while a monitor was served
  uint64_t sent;          // records sent (the 'V' records included)
  uint64_t dropped_idle;  // records no session was there to take
  uint64_t dropped_left;  // records queued when the monitor left
  uint64_t bad_packets;   // packets from the monitor of no known form
  uint64_t ipv6_unasked;  // IPv6 records passed over: the session had not asked for them
  uint64_t hosts_unasked; // host records passed over: the session had not asked for them
};

// Binds and listens (mode 0660; a stale socket file replaced). 1 listening;
// 0 not (logged).
int server_start(const server_config *config, const server_hooks *hooks);
// Closes every socket and removes the socket file.
void server_stop();

// The descriptors to poll (at most 2) into fds; their number.
int server_poll_fds(pollfd *fds);
// Serves what poll found on those descriptors (n of them, as filled).
void server_service(const pollfd *fds, int n);
// Sends what the socket takes now (the loop calls it after submitting).
void server_flush();

// A record for the monitor. 1 queued; 0 dropped (counted).
int server_submit(const uint8_t *record, size_t len);

bool server_connected();
bool server_streaming();  // the current session has sent DEV_INIT
uint32_t server_forms();  // the forms its DEV_INIT asked for (DEV_FORM_IPV6)
// The session has sent DEV_READY: the monitor's start-up loads (its blocked
// sites and restricted workstations) have all arrived.
bool server_monitor_ready();
size_t server_backlog();  // records and answers waiting to be sent
const server_counts *server_statistics();
// The 'V' record with text (status 21) into out; its length.
size_t server_version_record(uint8_t out[DEVICE_EVENT_SIZE], const char *text);
uint64_t server_dropped_full();  // records that found the queue full
