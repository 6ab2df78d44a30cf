// Commands to the running monitor through its command queue KWMONCMDQ
// (the queue the console's --queue uses; the messages are the console's
// own, built by tools/console/messages.cpp).
#pragma once
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

struct admin_call;

// How long the monitor gets to take a command: a pass of its loop is
// 200 ms plus the waits of the command before (up to half a second each).
constexpr int MONITOR_TAKE_MS = 5000;

enum class delivery {
  taken,      // the monitor took it off the queue (and acts on it in the same pass)
  no_queue,   // there is no command queue: no monitor has run since the machine started
  not_taken,  // nobody took it in time; it was withdrawn, so no later monitor acts on it
  failed,     // the queue refused it (the reason is in text)
  refused,    // the queue belongs to another account than the monitor's: not used
};

struct delivery_result {
  delivery status = delivery::failed;
  std::string text;  // for the operator: what happened
};

// Whether the monitor's command queue exists; without it no monitor runs.
bool monitor_queue_exists();

// The console's message for one of its command names ("block",
// "reload-rule"...) with its arguments, for the queue; empty with *error
// when the arguments do not make one.
std::vector<uint8_t> console_message(std::string_view command,
                                     std::initializer_list<std::string_view> args,
                                     std::string *error);

// Sends one message and waits until the monitor takes it.
delivery_result deliver(const std::vector<uint8_t> &message);

// After a change in the store that the running monitor holds in memory:
// asks it to read what (a console command with its arguments) again, and
// says in one line whether it did or the change waits for its restart.
// EXIT_FAILED (with its line) when the queue is not the monitor's.
int reload_after_edit(const admin_call &call, std::string_view command,
                      std::initializer_list<std::string_view> args, const std::string &what);
