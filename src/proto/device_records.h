// The records exchanged with the capture driver over its device, as both
// ends see them: the event record the driver sends (208 bytes at most), the
// command record (6 bytes) and the address record (10 bytes) the monitor
// sends, and the filter control request. Numbers are little-endian.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/ip_address.h"

// The device's name (a socket in the runtime folder).
extern const char *const KAPTR_DEVICE_NAME;  // "KAPTR"

// Command codes (device_command: code le16, argument 4 bytes).
enum : uint16_t {
  DEV_LOCAL_ADDRESS = 6,
  DEV_INIT = 11,
  DEV_READY = 20,
  DEV_QUARTER = 21,
  DEV_TICK = 22,
};
// Address codes (device_address: code le16, address 6 bytes, value le16).
enum : uint16_t {
  DEV_SITE_BLOCK = 4,
  DEV_SITE_OPEN = 5,
  DEV_CLIENT_RESTRICT = 8,
  DEV_CLIENT_OPEN = 9,
};

// The IPv6 forms. The high byte of a type word or an address code, zero in
// every IPv4 form, says the record is the IPv6 form of the same meaning.
constexpr uint16_t DEV_FORM_IPV6_WORD = 0x0600;
inline bool device_word_is_ipv6(uint16_t word) { return (word & 0xff00) == DEV_FORM_IPV6_WORD; }
// The forms a monitor takes, in DEV_INIT's argument (le32; zero: the IPv4
// forms only, as monitors before the IPv6 forms sent it).
constexpr uint32_t DEV_FORM_IPV6 = 1;

// The control request: code and value, each le32; answered with one le32,
// 1 for success and 0 for refusal.
constexpr uint32_t DEV_IOCTL_SET_FILTER = 0x80000338;
constexpr uint32_t FILTER_PROMISCUOUS = 0x20;
constexpr uint32_t FILTER_NONE = 0;
constexpr size_t DEVICE_CONTROL_SIZE = 8;
constexpr size_t DEVICE_ANSWER_SIZE = 4;

constexpr size_t DEVICE_COMMAND_SIZE = 6;
constexpr size_t DEVICE_ADDRESS_SIZE = 10;

//  0      2      4          8          12       18         24     26        208
//  +------+------+----------+----------+--------+----------+------+---------+
//  | type |status| client   | site     | (not   | client   | port | text or |
//  | le16 | le16 | IPv4     | IPv4     |  read) | MAC      | le16 | payload |
//  +------+------+----------+----------+--------+----------+------+---------+
constexpr size_t DEVICE_EVENT_SIZE = 208;
constexpr size_t EVENT_TEXT_OFFSET = 26;
constexpr size_t EVENT_TEXT_SIZE = DEVICE_EVENT_SIZE - EVENT_TEXT_OFFSET;  // 182
constexpr size_t EVENT_TEXT_MAX = 180;
// Records shorter than this carry no usable header (the driver's idle read).
constexpr size_t MIN_RECORD_SIZE = 11;

// One driver record, decoded field by field.
struct device_event {
  uint16_t type;
  uint16_t status;
  uint8_t client_address[4];
  uint8_t site_address[4];
  uint8_t reserved[6];
  uint8_t client_mac[6];
  uint16_t port;
  uint8_t text[EVENT_TEXT_SIZE];  // text or binary payload
};
static_assert(sizeof(device_event) == DEVICE_EVENT_SIZE);

// Decodes len bytes (at most 208 are used) into ev; bytes beyond those
// delivered read as zero (the driver sends only what it fills). 1 when the
// whole header (26 bytes) was there.
int decode_device_event(const uint8_t *buf, size_t len, device_event *ev);
// The 208 bytes of ev.
void encode_device_event(uint8_t out[DEVICE_EVENT_SIZE], const device_event *ev);

// The monitor's two records. A null argument is four zero bytes; the
// address is a text read leniently (base/address_text.h).
void encode_device_command(uint8_t out[DEVICE_COMMAND_SIZE], uint16_t code,
                           const uint8_t argument[4]);
void encode_device_address(uint8_t out[DEVICE_ADDRESS_SIZE], uint16_t code,
                           const char *address, uint32_t value);

// DEV_INIT with the forms the monitor takes; the forms a DEV_INIT asked for.
void encode_device_init(uint8_t out[DEVICE_COMMAND_SIZE], uint32_t forms);

// The driver's reading of them: 1 when len is the record's exact size.
struct device_command {
  uint16_t code;
  uint8_t argument[4];
};
struct device_address {
  uint16_t code;
  uint8_t address[6];
  uint16_t value;
};
int decode_device_command(const uint8_t *buf, size_t len, device_command *out);
uint32_t device_init_forms(const device_command *init);
int decode_device_address(const uint8_t *buf, size_t len, device_address *out);

// The control request and its answer.
void encode_device_control(uint8_t out[DEVICE_CONTROL_SIZE], uint32_t code, uint32_t value);
int decode_device_control(const uint8_t *buf, size_t len, uint32_t *code, uint32_t *value);

// ---- The IPv6 forms.
//
// The IPv6 event record: the type word is the letter with 0x06 in the
// high byte ('W' is 0x0657); both addresses whole, so the header is 44
// bytes and the text 164 (163 characters and the terminator). The unused
// bytes of the IPv4 header are left out.
//
//  0      2      4           20          36       42     44          208
//  +------+------+-----------+-----------+--------+------+-----------+
//  | type |status| client    | site      | client | port | text or   |
//  | le16 | le16 | IPv6 (16) | IPv6 (16) | MAC    | le16 | payload   |
//  +------+------+-----------+-----------+--------+------+-----------+
constexpr size_t EVENT6_TEXT_OFFSET = 44;
constexpr size_t EVENT6_TEXT_SIZE = DEVICE_EVENT_SIZE - EVENT6_TEXT_OFFSET;  // 164

struct device_event6 {
  uint16_t type;  // the letter | DEV_FORM_IPV6_WORD
  uint16_t status;
  ip_address client_address;
  ip_address site_address;
  uint8_t client_mac[6];
  uint16_t port;
  uint8_t text[EVENT6_TEXT_SIZE];
};
static_assert(sizeof(device_event6) == DEVICE_EVENT_SIZE);

// As decode_device_event: bytes beyond len read as zero; 1 when the whole
// header (44 bytes) was there. Whether a record is this form is its type
// word's (device_word_is_ipv6).
int decode_device_event6(const uint8_t *buf, size_t len, device_event6 *ev);
void encode_device_event6(uint8_t out[DEVICE_EVENT_SIZE], const device_event6 *ev);

// The charge figures ('N') of an IPv6 connection, in the IPv6 record's
// payload: the IPv4 layout with each address 16 bytes long.
//   0-15 first, 16-31 second, 32 unused, 33 flags, 34 application id,
//   35-39 unused, 40-41 port le16, 42-43 unused, 44-47 frames le32,
//   48-51 bytes le32
constexpr size_t CHARGE6_SIZE = 52;
struct device_charge6 {
  ip_address first, second;
  uint8_t flags;        // 2: the first address is the workstation
  uint8_t application;
  uint16_t port;
  uint32_t frames, bytes;
};
// Into the payload; the payload's length (CHARGE6_SIZE).
size_t encode_device_charge6(uint8_t payload[EVENT6_TEXT_SIZE], const device_charge6 *c);
void decode_device_charge6(const uint8_t payload[EVENT6_TEXT_SIZE], device_charge6 *c);

// The IPv6 address record (20 bytes): an address code with 0x06 in its
// high byte, the sixteen bytes of the address, the value. An IPv4-mapped
// address in it means that IPv4 address.
constexpr size_t DEVICE_ADDRESS6_SIZE = 20;
struct device_address6 {
  uint16_t code;  // DEV_SITE_BLOCK ... DEV_CLIENT_OPEN | DEV_FORM_IPV6_WORD
  ip_address address;
  uint16_t value;
};
void encode_device_address6(uint8_t out[DEVICE_ADDRESS6_SIZE], uint16_t code,
                            const ip_address &address, uint32_t value);
int decode_device_address6(const uint8_t *buf, size_t len, device_address6 *out);

// ---- Host names.
//
// A session whose DEV_INIT asked for DEV_FORM_HOSTS gets a host record
// just before an access record whose host name the driver knows: the
// name the access carried (a Host field, an absolute URL's host, a TLS or
// QUIC server name, a CONNECT target, a SOCKS4a host) or the one the
// workstation's DNS answer gave for the server's address. It carries no
// address, so one form serves both families.
//
//  0      2        4                          <= 208
//  +------+--------+--------------------------+
//  | type | source | host name, zero-ended    |
//  | le16 | le16   | (<= 203 characters)      |
//  +------+--------+--------------------------+
//
// A record is at least MIN_RECORD_SIZE bytes: a short name is followed by
// zero bytes, since a reader takes a shorter packet for no record at all.
constexpr uint32_t DEV_FORM_HOSTS = 2;
constexpr uint16_t DEV_HOST_RECORD = 0x0048;  // 'H'
enum : uint16_t {
  DEV_HOST_CARRIED = 1,   // the access named it
  DEV_HOST_FROM_DNS = 2,  // the workstation's DNS answer for the server's address
};
constexpr size_t DEV_HOST_NAME_OFFSET = 4;
constexpr size_t DEV_HOST_NAME_MAX = DEVICE_EVENT_SIZE - DEV_HOST_NAME_OFFSET - 1;  // 203

struct device_host {
  uint16_t source;
  char name[DEV_HOST_NAME_MAX + 1];  // zero-terminated
};
// The record for name into out; its length (at least MIN_RECORD_SIZE).
// 0, nothing written, when name is empty, longer than DEV_HOST_NAME_MAX or
// holds a zero byte.
size_t encode_device_host(uint8_t out[DEVICE_EVENT_SIZE], uint16_t source, std::string_view name);
// 1 when buf is a host record: its type word, a source, a non-empty name
// whose terminator lies within len (and within 208 bytes).
int decode_device_host(const uint8_t *buf, size_t len, device_host *out);

// The monitor's blocked host names: code le16, value le16 (the level),
// the pattern zero-terminated; 256 bytes at most. Followed by one
// DEV_TICK, as an address record is. Its length is not fixed: its code,
// which no other record from the monitor uses, tells it apart.
//
// A pattern is an exact name ("shop.example.org") or "*." and a name
// ("*.example.org": every name under example.org, not example.org itself).
enum : uint16_t {
  DEV_HOST_BLOCK = 12,
  DEV_HOST_OPEN = 13,
};
constexpr size_t DEVICE_HOST_BLOCK_MAX = 256;
constexpr size_t DEV_HOST_PATTERN_OFFSET = 4;
constexpr size_t DEV_HOST_PATTERN_MAX = DEVICE_HOST_BLOCK_MAX - DEV_HOST_PATTERN_OFFSET - 1;  // 251

struct device_host_block {
  uint16_t code;   // DEV_HOST_BLOCK or DEV_HOST_OPEN
  uint16_t value;  // the level (2) for a block, 0 to open
  char pattern[DEV_HOST_PATTERN_MAX + 1];
};
// The record into out; its length. 0 when pattern is empty, longer than
// DEV_HOST_PATTERN_MAX or holds a zero byte.
size_t encode_device_host_block(uint8_t out[DEVICE_HOST_BLOCK_MAX], uint16_t code,
                                std::string_view pattern, uint32_t value);
// Whether a packet from the monitor is meant as a host block record (by
// its code), before it is checked.
bool device_is_host_block(const uint8_t *buf, size_t len);
// 1 when buf is a whole host block record: its code, a non-empty pattern
// terminated within len (256 bytes at most), nothing after the terminator.
int decode_device_host_block(const uint8_t *buf, size_t len, device_host_block *out);

// ---- One access, whichever form it came in.
//
// What the monitor's floors above the device see of a record: both
// addresses whole, the letter alone in the type, the text or payload at the
// front of a buffer of the IPv4 record's size (an IPv6 record's shorter
// text is followed by zeros). `ipv6` says which form it came in, since the
// charge figures ('N') are laid out by form.
struct device_access {
  uint16_t type;  // the letter, high byte cleared
  uint16_t status;
  ip_address client_address;
  ip_address site_address;
  uint8_t client_mac[6];
  uint16_t port;
  bool ipv6;
  uint8_t text[EVENT_TEXT_SIZE];
};

void device_access_from_event(const device_event *ev, device_access *out);
void device_access_from_event6(const device_event6 *ev, device_access *out);
