#include "rules/email_request.h"

#include <cstring>

#include "base/byte_cursor.h"
#include "base/byte_writer.h"

void encode_email_request(const email_request &request, uint8_t out[EMAIL_REQUEST_SIZE]) {
  std::memset(out, 0, EMAIL_REQUEST_SIZE);
  out[0] = MSG_EMAIL_REQUEST;
  put_le32(out + 4, request.object_id);
  put_le32(out + 8, request.todo_object_id);
  put_le32(out + 12, request.event_id);
  put_le32(out + 16, request.action_id);
}

bool decode_email_request(const void *data, size_t length, email_request *out) {
  byte_cursor in(data, length);
  const uint8_t type = in.u8();
  in.skip(3);
  email_request r{};
  r.object_id = static_cast<int32_t>(in.le32());
  r.todo_object_id = static_cast<int32_t>(in.le32());
  r.event_id = static_cast<int32_t>(in.le32());
  r.action_id = static_cast<int32_t>(in.le32());
  if (!in.ok() || type != MSG_EMAIL_REQUEST) return false;
  if (out) *out = r;
  return true;
}
