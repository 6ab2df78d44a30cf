// The console pipe's messages, as the monitor and the operator console
// both see them: the real-time record of one access the monitor sends, the
// command messages the console sends (over the pipe or the command queue)
// and the text replies.
#pragma once
#include <cstddef>
#include <cstdint>

#include "base/ip_address.h"

// The pipe's name (a socket in the runtime folder's pipe/).
extern const char *const CONSOLE_PIPE_NAME;  // "KWAM40"
// The queue the same commands also arrive through.
extern const char *const COMMAND_QUEUE;  // "KWMONCMDQ"

constexpr size_t CONSOLE_IN_SIZE = 100;    // a console message, at most
constexpr size_t CONSOLE_OUT_SIZE = 1000;  // a record or a reply, at most
constexpr size_t QUEUE_MESSAGE_SIZE = 152;  // a command through the queue

// Message types (byte 0).
enum : uint8_t {
  MSG_RT_ACCESS = '2',
  MSG_RPT_ALL_DICS = '3',
  MSG_RPT_SPECDICS = '4',
  MSG_DEL_DICWORD = '5',
  MSG_ADD_DICWORD = '6',
  MSG_BLOCK_SITE = '7',
  MSG_OPEN_SITE = '8',
  MSG_CAP_QUERY = '=',
  MSG_CAP_RESULT = '>',
  MSG_NOMON_SITE = 'C',
  MSG_NOAUTO_SITE = 'E',
  MSG_AUTO_ON_SITE = 'F',
  MSG_FLUSH_SITE = 'G',
  MSG_FLUSH_CLIENT = 'H',
  MSG_RELOAD_PARAMS = 'I',  // also reloads the host names blocked by name
  // The type, then the host pattern (an exact name, or "*." and one) and
  // its zero, as MSG_BLOCK_SITE carries its address.
  MSG_BLOCK_HOST = 'J',
  MSG_OPEN_HOST = 'K',
  MSG_RELOAD_GROUPS = 'd',
  MSG_RELOAD_GROUPS2 = 'e',
  MSG_RELOAD_LOCAL = 'f',
  MSG_RELOAD_LOCAL2 = 'g',
  MSG_USER_LOGIN = 200,
  MSG_USER_LOGOUT = 201,
  MSG_RELOAD_RULE = 230,
};

//  0    1    2        6        12       16       20       26   28      32
//  +----+----+--------+--------+--------+--------+--------+----+-------+------------------+
//  |'2' |O/B | ws IP  | ws MAC | 66 le32| site IP| site   | 0  | B/O   | ws name\n site   |
//  |    |    |        |        |        |        | "mac"  |    | le32  | name\n text\0... |
//  +----+----+--------+--------+--------+--------+--------+----+-------+------------------+
constexpr size_t RT_TEXT_OFFSET = 32;
constexpr size_t RT_FIXED_SIZE = 36;  // the header and the text's four zero bytes

// The IPv6 form, for an access whose workstation or site is IPv6: the
// verdict in lower case ('o' passed, 'b' blocked) and both addresses whole
// (an IPv4 one of the two in its mapped form), the rest as above. A reader
// of the IPv4 form alone refuses it (its verdict is neither 'O' nor 'B').
//
//  0    1    2        18       24       28       44       50   52      56
//  +----+----+--------+--------+--------+--------+--------+----+-------+---------+
//  |'2' |o/b | ws IP  | ws MAC | 66 le32| site IP| site   | 0  | B/O   | texts   |
//  |    |    | (16)   |        |        | (16)   | "mac"  |    | le32  | as above|
//  +----+----+--------+--------+--------+--------+--------+----+-------+---------+
constexpr size_t RT6_TEXT_OFFSET = 56;
constexpr size_t RT6_FIXED_SIZE = 60;

// Both addresses IPv4 (mapped): the IPv4 form; otherwise the IPv6 form.
struct rt_access_record {
  bool passed;             // 'O'; else 'B'
  ip_address client_address;
  uint8_t client_mac[6];
  ip_address site_address;
  uint8_t site_mac[6];
  bool site_blocked;       // 66 ('B') at 28; else 79 ('O')
  const char *client_name;
  const char *site_name;
  const char *text;
};

// Builds the record in out (zero-filled first); its length, 36 + n (60 + n
// for the IPv6 form), or 0 when it would not fit in size bytes.
size_t encode_rt_access(uint8_t *out, size_t size, const rt_access_record &record);

// The console's reading of one: 1 when len bytes hold a whole record. The
// texts are copied out, each cut to its buffer. Either form; the
// addresses of the IPv4 form come out mapped.
struct rt_access_view {
  bool passed;
  bool ipv6_form;
  ip_address client_address;
  uint8_t client_mac[6];
  ip_address site_address;
  uint8_t site_mac[6];
  bool site_blocked;
  char client_name[128];
  char site_name[128];
  char text[CONSOLE_OUT_SIZE];
};
int decode_rt_access(const uint8_t *buf, size_t len, rt_access_view *out);

// Binary command messages (numbers little-endian).
// MSG_USER_LOGIN: type, IPv4 (4 bytes), user name and its zero. Its length,
// or 0 when it does not fit.
size_t encode_user_login(uint8_t *out, size_t size, const uint8_t address[4], const char *name);
size_t encode_user_logout(uint8_t *out, size_t size, const uint8_t address[4]);
// MSG_RELOAD_RULE: type, 3 bytes not read, RuleId le32, EventType le32.
size_t encode_reload_rule(uint8_t *out, size_t size, int32_t rule_id, int32_t event_type);
// The fields back; 1 when len holds them.
int decode_user_login(const uint8_t *buf, size_t len, uint8_t address[4], const char **name,
                      size_t *name_length);
int decode_reload_rule(const uint8_t *buf, size_t len, int32_t *rule_id, int32_t *event_type);
