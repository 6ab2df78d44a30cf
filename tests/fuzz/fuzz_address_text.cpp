// Fuzz target: address texts as the console and the store hand them over,
// through the driver's address records and the address parsers of both
// families. The parsers read the input where it lies, at its own length
// (a read past it is the sanitizer's to catch); the first sixteen bytes
// are also an address of their own, written and read back.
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
  const char *raw = reinterpret_cast<const char *>(data);
  if (parse_ip_address_n(raw, size, &ip)) {
    char written[IP_ADDRESS_TEXT_SIZE];
    format_ip_address(written, ip);
    ip_address back{};
    if (!parse_ip_address_n(written, std::strlen(written), &back) || back != ip) __builtin_trap();
    // The store's text is that written text, and is its own.
    char stored[IP_ADDRESS_TEXT_SIZE], again[IP_ADDRESS_TEXT_SIZE];
    if (!store_ip_address_text(raw, size, stored) || std::strcmp(stored, written) != 0 ||
        !store_ip_address_text(stored, std::strlen(stored), again) ||
        std::strcmp(again, stored) != 0)
      __builtin_trap();
    // An address holds none of the slips a refused text is told of.
    if (ip_address_text_slip(raw, size)) __builtin_trap();
  } else {
    (void)ip_address_text_slip(raw, size);
    char stored[IP_ADDRESS_TEXT_SIZE] = "untouched";
    if (store_ip_address_text(raw, size, stored) || std::strcmp(stored, "untouched") != 0)
      __builtin_trap();
  }
  // Any sixteen bytes: an IPv4 one as dotted (no colon), any other as RFC
  // 5952 text (a colon), read back as those bytes.
  if (size >= 16) {
    ip_address any{};
    std::memcpy(any.bytes, data, 16);
    char written[IP_ADDRESS_TEXT_SIZE];
    format_ip_address(written, any);
    const size_t n = std::strlen(written);
    if (n >= IP_ADDRESS_TEXT_SIZE || (std::strchr(written, ':') == nullptr) != ip_is_v4(any))
      __builtin_trap();
    for (size_t i = 0; i < n; ++i)
      if (written[i] >= 'A' && written[i] <= 'Z') __builtin_trap();
    ip_address back{};
    if (!parse_ip_address_n(written, n, &back) || back != any) __builtin_trap();
  }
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
