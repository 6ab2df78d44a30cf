// How the console shows what the monitor sends: one readable line a record
// or list entry, or with --json one JSON object a line.
#pragma once
#include <cstdint>
#include <ctime>
#include <string_view>
#include <vector>

#include "proto/console_records.h"

struct output_style {
  bool json = false;
};

// One real-time record, received at when.
void print_access(const output_style &style, const rt_access_view &access, std::time_t when);

// The replies, given as the text after the reply's type byte (without the
// terminating zero).
void print_groups(const output_style &style, std::string_view list);
void print_words(const output_style &style, std::string_view group, std::string_view list);
void print_capability(const output_style &style, long code);

// A command the monitor took; there is no reply to show.
void print_sent(const output_style &style, std::string_view command, bool through_queue);
