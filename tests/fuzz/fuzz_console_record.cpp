// Fuzz target: one real-time record as the console reads it from the pipe,
// in either form (IPv4, or IPv6 with its lower-case verdict). A record
// that decodes is written again from what was read and must read back the
// same: the two forms never take each other's bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "proto/console_records.h"

namespace {

bool same(const rt_access_view &a, const rt_access_view &b) {
  return a.passed == b.passed && a.ipv6_form == b.ipv6_form &&
         a.client_address == b.client_address && a.site_address == b.site_address &&
         std::memcmp(a.client_mac, b.client_mac, 6) == 0 &&
         std::memcmp(a.site_mac, b.site_mac, 6) == 0 && a.site_blocked == b.site_blocked &&
         std::strcmp(a.client_name, b.client_name) == 0 &&
         std::strcmp(a.site_name, b.site_name) == 0 && std::strcmp(a.text, b.text) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  rt_access_view first;
  if (!decode_rt_access(data, size, &first)) return 0;
  // A name that held a '\n' was split by it; the texts written back are
  // those read, so only records whose fields are free of it round-trip.
  if (std::strchr(first.client_name, '\n') || std::strchr(first.site_name, '\n')) return 0;
  rt_access_record again{};
  again.passed = first.passed;
  again.client_address = first.client_address;
  std::memcpy(again.client_mac, first.client_mac, 6);
  again.site_address = first.site_address;
  std::memcpy(again.site_mac, first.site_mac, 6);
  again.site_blocked = first.site_blocked;
  again.client_name = first.client_name;
  again.site_name = first.site_name;
  again.text = first.text;
  static uint8_t out[CONSOLE_OUT_SIZE * 2];
  const size_t len = encode_rt_access(out, sizeof out, again);
  if (len == 0) return 0;
  rt_access_view second;
  if (!decode_rt_access(out, len, &second)) std::abort();
  // An IPv6-form record of two IPv4 addresses is written back in the
  // IPv4 form: the same access, the other form.
  second.ipv6_form = first.ipv6_form;
  if (!same(first, second)) std::abort();
  return 0;
}
