// Host names as accesses carry them: taken from where each protocol puts
// them, then checked and written one way (lower case, no trailing dot, no
// port), so that a name compares the same wherever it came from.
#pragma once
#include <cstddef>
#include <string_view>

// Room for the longest name there is (253 characters) and its terminator.
constexpr size_t HOST_TEXT_SIZE = 254;
// The longest name a host record carries (DEV_HOST_NAME_MAX in
// proto/device_records.h).
constexpr size_t HOST_CARRIED_MAX = 203;

enum host_check {
  HOST_OK = 0,
  HOST_NONE,      // nothing there
  HOST_LITERAL,   // an IPv4 or IPv6 address, not a name
  HOST_BAD,       // not a host name
  HOST_TOO_LONG,  // a name, but longer than a host record carries
};

// raw as an access carried it. with_port: it may end in ":port" (a Host
// field, a URL's authority, a CONNECT target). The name into out (a
// zero-terminated text) with its length in *len when HOST_OK.
//
// A name is labels of 1 to 63 letters, digits, '-' and '_' joined by
// '.', 253 characters at most; a label neither starts nor ends with '-';
// the last label is not all digits (that is an address, or nothing). One
// trailing dot is dropped. '_' is taken because names with it are met in
// the field (host names of Windows networks, service names), though the
// host name rules leave it out.
host_check host_normalise(std::string_view raw, bool with_port, char out[HOST_TEXT_SIZE],
                          size_t *len);

// The host an HTTP request names: a CONNECT's target (authority form), an
// absolute URL's authority (which wins over the Host field, RFC 9112
// 3.2.2), else the Host field's value. Raw: with its port, not checked.
std::string_view http_request_host(std::string_view method, std::string_view target,
                                   std::string_view host_field);

// The host name a SOCKS4a request ends with (bytes as sent, as the '$'
// record carries them); empty for a SOCKS4 request or one that is cut.
std::string_view socks4a_host(std::string_view request);

// A blocked host pattern: a name, or "*." and a name (every name under
// it). Written one way into out as a name is; false when it is neither.
bool host_pattern_normalise(std::string_view raw, char out[HOST_TEXT_SIZE], size_t *len);
