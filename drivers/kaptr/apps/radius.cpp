// RADIUS datagrams (RFC 2865 3 and 5, RFC 2866 for accounting): the code
// and identifier, and the three attributes the driver logs users in and
// out by.
//
//    0                   1                   2                   3
//    0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//   |     Code      |  Identifier   |            Length             |
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//   |                     Authenticator (16)                        |
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//   |  Type         |  Length       |  Value ...                      attributes
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//
// The packet's Length is 20 to 4096 and no more than the datagram; bytes
// after it are padding and are not read (RFC 2865 3). The attributes are
// read inside Length: each one's length at least 2 and within the packet.
// Anything else is not a RADIUS packet (0), as is a User-Name that is
// empty, a Framed-IP-Address or Acct-Status-Type whose length is not 6,
// and a code RADIUS does not define. The first User-Name counts.
#include <string_view>

#include "apps/apps.h"
#include "base/byte_cursor.h"

namespace {

constexpr size_t HEADER = 20, AUTHENTICATOR = 16, PACKET_MAX = 4096, ATTRIBUTE_HEADER = 2;
constexpr uint8_t USER_NAME = 1, FRAMED_IP_ADDRESS = 8, ACCT_STATUS_TYPE = 40;
constexpr size_t FOUR_BYTE_VALUE = 4;

// RFC 2865 3, 2866 3, 5176 3: Access-Request, -Accept, -Reject,
// Accounting-Request, -Response, Access-Challenge, Status-Server and
// -Client, and the Disconnect and CoA messages.
bool known_code(uint8_t code) {
  return (code >= 1 && code <= 5) || (code >= 11 && code <= 13) || (code >= 40 && code <= 45);
}

}  // namespace

int parse_radius(const uint8_t *buf, size_t len, radius_packet *out) {
  *out = radius_packet{};
  byte_cursor in(buf, len);
  const uint8_t code = in.u8();
  const uint8_t identifier = in.u8();
  const size_t length = in.be16();
  in.skip(AUTHENTICATOR);
  if (!in.ok() || !known_code(code) || length < HEADER || length > PACKET_MAX || length > len)
    return 0;

  radius_packet r;
  r.code = code;
  r.identifier = identifier;
  byte_cursor attrs(buf + HEADER, length - HEADER);
  while (attrs.left() > 0) {
    const uint8_t type = attrs.u8();
    const size_t attr_len = attrs.u8();
    if (!attrs.ok() || attr_len < ATTRIBUTE_HEADER || attr_len - ATTRIBUTE_HEADER > attrs.left())
      return 0;
    byte_cursor value(attrs.data + attrs.pos, attr_len - ATTRIBUTE_HEADER);
    attrs.skip(attr_len - ATTRIBUTE_HEADER);
    switch (type) {
      case USER_NAME:
        if (value.left() == 0) return 0;
        if (r.user_name.empty()) r.user_name = value.peek_rest();
        break;
      case FRAMED_IP_ADDRESS:
        if (value.left() != FOUR_BYTE_VALUE) return 0;
        value.bytes(r.framed_ip, 4);
        r.has_framed_ip = true;
        break;
      case ACCT_STATUS_TYPE:
        if (value.left() != FOUR_BYTE_VALUE) return 0;
        r.status_type = value.be32();
        r.has_status_type = true;
        break;
      default:
        break;
    }
  }
  *out = r;
  return 1;
}
