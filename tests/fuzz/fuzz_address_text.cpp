// Fuzz target: address texts as the console and the store hand them over,
// through the driver's address record and the two address parsers.
#include <cstdint>
#include <cstring>

#include "device/channel.h"
#include "base/address_text.h"
#include "tracking/masks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  char text[256];
  size_t n = size < sizeof text - 1 ? size : sizeof text - 1;
  std::memcpy(text, data, n);
  text[n] = '\0';

  uint8_t record[DEVICE_ADDRESS_SIZE];
  encode_device_address(record, DEV_SITE_BLOCK, text, 2);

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
