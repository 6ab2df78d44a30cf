// Checks of every value a request brings: dates, counts, addresses, ids.
// Each reads a buffer of a given length and never past it; 1 valid.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

// YYYY-MM-DD (as a date field sends it) or YYYYMMDD, a real calendar day
// from 1970 to 9999, as the store's year x 10000 + month x 100 + day.
int parse_date(std::string_view text, int32_t *out);
// A whole number from lo to hi, digits only.
int parse_count(std::string_view text, int64_t lo, int64_t hi, int64_t *out);
// A dotted IPv4 or an IPv6 address, returned as the store writes it
// ("%d.%d.%d.%d", or RFC 5952's form: "2001:DB8:0::5" is "2001:db8::5").
int parse_address(std::string_view text, std::string *stored);
// For a text parse_address refused: ": " and what slip it holds (a zone, a
// prefix length, brackets), or nothing.
std::string address_slip(std::string_view text);

// Today's date in local time, and a date moved by days.
int32_t today_date();
int32_t add_days(int32_t date, int days);

// 20240501 as "2024-05-01"; 93015 (hhmmss) as "09:30:15".
std::string date_text(int64_t date);
std::string time_text(int64_t time);
