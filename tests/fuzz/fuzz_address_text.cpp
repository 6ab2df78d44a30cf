// Fuzz target: address texts as the console and the store hand them over,
// through the driver's address records and the address parsers of both
// families.
#include <cstdint>
#include <cstring>

#include "device/channel.h"
#include "base/address_text.h"
#include "base/ip_address.h"
#include "tracking/masks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  char text[256];
  size_t n = size < sizeof text - 1 ? size : sizeof text - 1;
  std::memcpy(text, data, n);
  text[n] = '\0';

  uint8_t record[DEVICE_ADDRESS_SIZE];
  encode_device_address(record, DEV_SITE_BLOCK, text, 2);

  // Both families: what reads as an address writes a text that reads back
  // as the same address, and goes into the IPv6 address record.
  ip_address ip{};
  parse_ip_address_n(reinterpret_cast<const char *>(data), size, &ip);
  if (parse_ip_address(text, &ip)) {
    char written[IP_ADDRESS_TEXT_SIZE];
    format_ip_address(written, ip);
    ip_address back{};
    if (!parse_ip_address(written, &back) || back != ip) __builtin_trap();
    uint8_t record6[DEVICE_ADDRESS6_SIZE];
    encode_device_address6(record6, DEV_SITE_BLOCK | DEV_FORM_IPV6_WORD, ip, 2);
  }

  uint8_t address[4] = {};
  parse_ip_text_n(reinterpret_cast<const char *>(data), size, address);
  if (parse_ip_text(text, address)) {
    char padded[16];
    format_mask_address(padded, address);
    mask_matches(text, padded);
    mask_matches(padded, padded);
  }
  return 0;
}
