// Encoding and decoding of the console pipe's binary messages, shared by
// the monitor and the operator console. Decoders read through the cursor.
#include "proto/console_records.h"

#include <cstdio>
#include <cstring>
#include <string_view>

#include "base/byte_cursor.h"
#include "base/byte_writer.h"

const char *const CONSOLE_PIPE_NAME = "KWAM40";
const char *const COMMAND_QUEUE = "KWMONCMDQ";

namespace {

constexpr uint32_t LETTER_B = 66;
constexpr uint32_t LETTER_O = 79;

void copy_cut(char *out, size_t size, std::string_view text) {
  size_t n = text.size() < size - 1 ? text.size() : size - 1;
  std::memcpy(out, text.data(), n);
  out[n] = '\0';
}

}  // namespace

size_t encode_rt_access(uint8_t *out, size_t size, const rt_access_record &r) {
  const char *client = r.client_name ? r.client_name : "";
  const char *site = r.site_name ? r.site_name : "";
  const char *text = r.text ? r.text : "";
  const size_t n = std::strlen(client) + 1 + std::strlen(site) + 1 + std::strlen(text);
  const bool v6 = !ip_is_v4(r.client_address) || !ip_is_v4(r.site_address);
  const size_t fixed = v6 ? RT6_FIXED_SIZE : RT_FIXED_SIZE;
  const size_t text_at = v6 ? RT6_TEXT_OFFSET : RT_TEXT_OFFSET;
  const size_t address_size = v6 ? 16 : 4;
  if (fixed + n > size) return 0;
  std::memset(out, 0, size);
  out[0] = MSG_RT_ACCESS;
  out[1] = v6 ? (r.passed ? 'o' : 'b') : (r.passed ? 'O' : 'B');
  size_t at = 2;
  std::memcpy(out + at, v6 ? r.client_address.bytes : ip_v4(r.client_address), address_size);
  at += address_size;
  std::memcpy(out + at, r.client_mac, 6);
  put_le32(out + at + 6, LETTER_B);
  at += 10;
  std::memcpy(out + at, v6 ? r.site_address.bytes : ip_v4(r.site_address), address_size);
  at += address_size;
  std::memcpy(out + at, r.site_mac, 6);
  put_le32(out + at + 8, r.site_blocked ? LETTER_B : LETTER_O);
  std::snprintf(reinterpret_cast<char *>(out + text_at), size - text_at, "%s\n%s\n%s", client,
                site, text);
  return fixed + n;
}

int decode_rt_access(const uint8_t *buf, size_t len, rt_access_view *out) {
  std::memset(out, 0, sizeof *out);
  byte_cursor c(buf, len);
  if (c.u8() != MSG_RT_ACCESS) return 0;
  const uint8_t verdict = c.u8();
  const bool v6 = verdict == 'o' || verdict == 'b';
  if (!v6 && verdict != 'O' && verdict != 'B') return 0;
  out->passed = verdict == 'O' || verdict == 'o';
  out->ipv6_form = v6;
  const auto address = [&c, v6](ip_address *a) {
    if (v6) {
      c.bytes(a->bytes, 16);
      return;
    }
    uint8_t v4[4] = {};
    c.bytes(v4, 4);
    *a = ip_from_v4(v4);
  };
  address(&out->client_address);
  c.bytes(out->client_mac, 6);
  c.skip(4);
  address(&out->site_address);
  c.bytes(out->site_mac, 6);
  c.skip(2);
  out->site_blocked = c.le32() == LETTER_B;
  if (!c.ok()) return 0;
  const std::string_view text = c.text();
  const size_t first = text.find('\n');
  const size_t second = first == std::string_view::npos ? first : text.find('\n', first + 1);
  if (second == std::string_view::npos) return 0;
  copy_cut(out->client_name, sizeof out->client_name, text.substr(0, first));
  copy_cut(out->site_name, sizeof out->site_name, text.substr(first + 1, second - first - 1));
  copy_cut(out->text, sizeof out->text, text.substr(second + 1));
  return 1;
}

size_t encode_user_login(uint8_t *out, size_t size, const uint8_t address[4], const char *name) {
  const size_t n = name ? std::strlen(name) : 0;
  if (size < 6 + n) return 0;
  out[0] = MSG_USER_LOGIN;
  std::memcpy(out + 1, address, 4);
  if (n) std::memcpy(out + 5, name, n);
  out[5 + n] = 0;
  return 6 + n;
}

size_t encode_user_logout(uint8_t *out, size_t size, const uint8_t address[4]) {
  if (size < 5) return 0;
  out[0] = MSG_USER_LOGOUT;
  std::memcpy(out + 1, address, 4);
  return 5;
}

size_t encode_reload_rule(uint8_t *out, size_t size, int32_t rule_id, int32_t event_type) {
  if (size < 12) return 0;
  std::memset(out, 0, 12);
  out[0] = MSG_RELOAD_RULE;
  put_le32(out + 4, static_cast<uint32_t>(rule_id));
  put_le32(out + 8, static_cast<uint32_t>(event_type));
  return 12;
}

int decode_user_login(const uint8_t *buf, size_t len, uint8_t address[4], const char **name,
                      size_t *name_length) {
  byte_cursor c(buf, len);
  c.skip(1);
  c.bytes(address, 4);
  if (!c.ok()) return 0;
  const std::string_view user = c.text();
  *name = user.data();
  *name_length = user.size();
  return 1;
}

int decode_reload_rule(const uint8_t *buf, size_t len, int32_t *rule_id, int32_t *event_type) {
  byte_cursor c(buf, len);
  c.skip(4);  // the type and three bytes not read
  *rule_id = static_cast<int32_t>(c.le32());
  *event_type = static_cast<int32_t>(c.le32());
  return c.ok() ? 1 : 0;
}
