// Whether the monitor is running, as far as can be told without taking
// the operator console's place on the pipe: a running monitor keeps its
// console pipe's socket file, and reads its command queue every pass.
#pragma once

struct monitor_state {
  bool running = false;
  long waiting = -1;  // commands waiting in the queue; -1 when there is no queue
};

void monitor_status(monitor_state *out);

// Messages waiting in the command queue, or -1 without a queue.
long queue_waiting();

// Waits up to timeout_ms for the queue to be empty; 1 when it is.
int wait_queue_empty(int timeout_ms);
