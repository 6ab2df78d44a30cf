// Checks of command-line values. Each takes the text and its length (a
// string_view, never read past its end) and the argument's name for the
// report, and returns an empty string when the value is good, with the
// value in *out; otherwise the one line saying what was expected
// ("--capability 'x' is not a whole number").
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

std::string check_int32(std::string_view what, std::string_view text, int32_t *out);
std::string check_int_range(std::string_view what, std::string_view text, int32_t low,
                            int32_t high, int32_t *out);
std::string check_real(std::string_view what, std::string_view text, double *out);

// A dotted IPv4 or an IPv6 address; *out gets it as the store holds it
// (dotted without leading zeros, IPv6 in RFC 5952's form), so
// "203.0.113.010" names the row of "203.0.113.10" and "2001:DB8:0::5" the
// one of "2001:db8::5".
std::string check_address(std::string_view what, std::string_view text, std::string *out);

// A mask: 15 characters, four groups of three digits or capital X split by
// dots ("198.051.100.XXX"), each all-digit group at most 255.
std::string check_mask(std::string_view what, std::string_view text, std::string *out);

// A date as YYYY-MM-DD or YYYYMMDD, a real day of the calendar; *out is
// YYYYMMDD.
std::string check_date(std::string_view what, std::string_view text, int32_t *out);

// A name, word or description: not empty (unless empty_ok), no line break
// (a line break would split it where the monitor or a report reads it),
// at most max bytes (what the monitor's reader keeps).
std::string check_text(std::string_view what, std::string_view text, size_t max,
                       bool empty_ok = false);

// Whether text is a dotted mask address matched by mask (X matches any
// digit), as the monitor compares them.
bool mask_matches_address(std::string_view mask, std::string_view mask_address);
// "%03d.%03d.%03d.%03d" of a dotted address; empty when it is none (an
// IPv6 address: masks are of IPv4 addresses, and match no IPv6 one).
std::string mask_address_of(std::string_view dotted);
