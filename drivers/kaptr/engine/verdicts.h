// The verdicts the monitor hands down in address records: blocked sites
// (by IPv4 or IPv6 address) and restricted workstations (by IPv4 or IPv6
// address, or by MAC when the record carries one), in one fixed table.
#pragma once
#include <cstddef>
#include <cstdint>

#include "proto/device_records.h"

// capacity addresses in all. 1 allocated, 0 not.
int verdicts_start(size_t capacity);
void verdicts_stop();

// Applies one address record: 1 applied, 0 not an address code, -1 the
// table was full.
int verdict_address(const device_address *record);
int verdict_address6(const device_address6 *record);

// The status of an access by this workstation to this server: KAPTR_PASSED
// or why it is blocked. also_site (may be null) is a second server address
// checked for a block (a SOCKS request's destination).
// also_site is IPv4 (four octets): SOCKS4 names no other.
uint16_t verdict_for(const ip_address &client_ip, const uint8_t client_mac[6],
                     const ip_address &site_ip, const uint8_t *also_site);
