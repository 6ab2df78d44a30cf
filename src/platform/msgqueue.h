// Named message queues (POSIX mq). Neither call ever waits.
#pragma once
#include <cstddef>

constexpr size_t MSG_BUFFER_SIZE = 152;

// Copies one waiting message into the 152-byte buffer; nonzero when one was
// copied. Opens (and creates, mode 0620) the queue on first use.
int msg_read(const char *name, char *buffer);
// Adds one message; nonzero when queued. A full queue loses it.
int msg_write(const char *name, const char *message, size_t length);
void msg_close(const char *name);
