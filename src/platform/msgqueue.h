// Named message queues (POSIX mq). Neither call ever waits.
//
// A queue's name is machine-wide, so any account may make one first. The
// monitor (msg_read, msg_write) uses a queue only when it belongs to the
// monitor's own account and nobody beyond the owner's group may use it
// (mode 0620 or less); it removes any other and makes the queue anew. The
// programs that send to the monitor's queue without owning it use
// msg_send_owned instead, which never removes or replaces one.
#pragma once
#include <cstddef>
#include <cstdint>

constexpr size_t MSG_BUFFER_SIZE = 152;

// Copies one waiting message into the 152-byte buffer; nonzero when one was
// copied. Opens (and creates, mode 0620) the queue on first use.
int msg_read(const char *name, char *buffer);
// Adds one message; nonzero when queued. A full queue loses it.
int msg_write(const char *name, const char *message, size_t length);
void msg_close(const char *name);

// Whether an account may be trusted with a queue: a queue it owns may
// be written to.
using msg_owner_check_fn = bool (*)(uint32_t uid);

// Sends one message to the queue when owner_ok accepts the account that
// owns it, as read from the open descriptor (so it is the very queue the
// message goes to). With create, a missing queue is made (mode 0620) by
// this process. 0 sent; otherwise an errno: ENOENT no queue, EPERM the
// queue belongs to an account owner_ok refused (its uid in *owner), EAGAIN
// the queue is full, or the open's or send's own error.
int msg_send_owned(const char *name, const char *message, size_t length, bool create,
                   msg_owner_check_fn owner_ok, uint32_t *owner);

// The account that owns an open queue descriptor (Linux can fstat one);
// 0 with *uid set, or an errno.
int msg_descriptor_owner(int descriptor, uint32_t *uid);
