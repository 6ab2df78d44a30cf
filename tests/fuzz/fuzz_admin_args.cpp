// Fuzz target: the checks vantrel-admin runs on its command-line values
// before anything reaches the store. The first byte picks the check; the
// rest is the value, as one argument of the command line.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "admin/args.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  const std::string_view text(reinterpret_cast<const char *>(data + 1), size - 1);
  int32_t i = 0;
  double d = 0;
  std::string s;
  std::string why;
  switch (data[0] % 8) {
    case 0: why = check_int32("--id", text, &i); break;
    case 1: why = check_int_range("--capability", text, 0, 255, &i); break;
    case 2: why = check_real("--cost", text, &d); break;
    case 3:
      why = check_address("--address", text, &s);
      if (why.empty()) {
        // A good IPv4 address must come back as one the mask code reads;
        // an IPv6 one as no mask address. Either is its own store text.
        std::string again;
        if (mask_address_of(s).empty() != (s.find(':') != std::string::npos)) std::abort();
        if (!check_address("--address", s, &again).empty() || again != s) std::abort();
      }
      break;
    case 4: why = check_mask("--mask", text, &s); break;
    case 5:
      why = check_date("--from", text, &i);
      if (why.empty() && (i < 10000101 || i > 99991231)) std::abort();
      break;
    case 6: why = check_text("--name", text, 64, data[0] & 0x80); break;
    case 7: {
      const size_t half = text.size() / 2;
      (void)mask_matches_address(text.substr(0, half), text.substr(half));
      (void)mask_address_of(text);
      break;
    }
  }
  // The report quotes the value as given, line breaks included (the
  // number, address and date checks), so it is not always one line; that
  // is left to the callers' output for now.
  (void)why;
  return 0;
}
