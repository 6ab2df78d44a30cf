// The e-mail request a firing rule leaves on the queue "RAZURIR" for the
// mail program, which reads the Event and Action rows for the rest.
//
//  0      1          4          8          12         16         20
//  +------+----------+----------+----------+----------+----------+
//  | 0xF0 | reserved | event's  | to-do's  | EventId  | ActionId |
//  |      | zero     | object   | ObjID    |          |          |
//  +------+----------+----------+----------+----------+----------+
//  numbers int32, little-endian
#pragma once
#include <cstddef>
#include <cstdint>

constexpr const char *EMAIL_QUEUE = "RAZURIR";
constexpr uint8_t MSG_EMAIL_REQUEST = 0xF0;
constexpr size_t EMAIL_REQUEST_SIZE = 20;

struct email_request {
  int32_t object_id;       // object of the event that fired the rule
  int32_t todo_object_id;  // the to-do's ObjID
  int32_t event_id;
  int32_t action_id;
  bool operator==(const email_request &) const = default;
};

void encode_email_request(const email_request &request, uint8_t out[EMAIL_REQUEST_SIZE]);
// false when fewer than 20 bytes are given or the type byte is not 0xF0.
bool decode_email_request(const void *data, size_t length, email_request *out);
