// The monitor's end of the channel to the capture driver: opening the
// device (starting the driver's service when it is missing), the
// promiscuous filter, the command and address records out, raw records in,
// closing.
#pragma once
#include <cstdint>
#include <string_view>

#include "proto/device_records.h"

extern const char *const KAPTR_UNIT;  // "kaptr.service"

// The open device, or -1 (platform/device.h DEVICE_INVALID).
extern int device_handle;

// Opens the device and tells the driver the capture adapter's address.
// 1 opened, 0 failed, -1 the driver's service was asked to start: try again.
int device_open(const uint8_t local_address[4]);
void device_close();

// The device's start-up: device_open, and after a -1 one more try once the
// driver has had 800 ms to come up. 1 open; 0 not open (the monitor goes
// on without records); -1 the driver did not come up (logged).
int device_start(const uint8_t local_address[4]);
void device_stop();
// Uses a descriptor the caller connected (one end of a socket pair) as the
// device: for tests, benchmarks and fuzz targets that play the driver.
void device_attach(int fd);

int device_write_command(uint16_t code);
// An address record and its DEV_TICK. The text is dotted IPv4 or a MAC
// (the 10-byte record), or an IPv6 text (the 20-byte IPv6 record).
void device_write_address(uint16_t code, const char *address, uint32_t value);
// The same for an address: IPv4 (mapped) in the 10-byte record, as its
// dotted text; IPv6 in the 20-byte one.
void device_write_ip(uint16_t code, const ip_address &address, uint32_t value);
// A host block record (DEV_HOST_BLOCK or DEV_HOST_OPEN, the level, the
// pattern) and its DEV_TICK; logged as the address records are.
void device_write_host(uint16_t code, std::string_view pattern, uint32_t value);

// One record from the driver without waiting: 1 when a record of at least
// MIN_RECORD_SIZE bytes was read and decoded into ev; 0 when none waits (or
// the device is not open, or the driver has gone).
int device_read_event(device_event *ev);

// 1 when a record from the driver waits to be read (looked at without
// waiting and without taking it).
int device_records_waiting();

// The driver went away (a read or write on the device failed): logs
// "KAPTR device lost" and closes the handle, so that later reads deliver
// no records and writes fail quietly.
void device_lost();
