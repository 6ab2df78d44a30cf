// The running traffic volume counters the 'U' record carries: all frames,
// IP, web, FTP, GOPHER and TELNET, packets and wire bytes of each. Running
// totals since start; the monitor takes differences modulo 2^32.
#pragma once
#include <cstddef>
#include <cstdint>

#include "wire/frame.h"

enum volume_class : uint8_t { VOLUME_ALL = 0, VOLUME_IP, VOLUME_WEB, VOLUME_FTP, VOLUME_GOPHER, VOLUME_TELNET };

void volume_reset();
// Counts one frame of wire_len bytes in a class.
void volume_count(volume_class what, size_t wire_len);
// The application class of a TCP or UDP frame by its ports (VOLUME_ALL
// when none); web_stream says its connection was classified HTTP or TLS.
volume_class volume_class_of(const frame_view *f, bool web_stream);
// Sends the 'U' record.
void volume_send();
