// Ctrl+C and Ctrl+Break for the foreground mode. SIGINT and SIGQUIT are
// blocked and taken by a thread that waits for them, so the handler runs as
// ordinary code on a thread of its own, never inside a signal handler or
// the main loop.
#include "platform/console_signals.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <system_error>
#include <thread>

namespace {

std::atomic<console_handler_fn> ctrl_handler{nullptr};
std::atomic<bool> waiter_started{false};

void console_signal_wait_loop(sigset_t set) {
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    uint32_t event = sig == SIGQUIT ? CTRL_BREAK_EVENT : CTRL_C_EVENT;
    console_handler_fn handler = ctrl_handler.load();
    if (handler && handler(event)) continue;
    // Not taken: the signal gets its default action. It is blocked in every
    // thread, so raise it here and unblock it on this thread alone.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(sig, &dfl, nullptr);
    raise(sig);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    // Only reached when the default action does not end the process.
    pthread_sigmask(SIG_BLOCK, &one, nullptr);
  }
}

}  // namespace

// Must be called on the main thread before any other thread starts, so that
// every later thread inherits the blocked mask and only the waiter sees the
// signals.
int console_set_ctrl_handler(console_handler_fn handler) {
  if (!handler) return 0;
  ctrl_handler.store(handler);
  if (waiter_started.load()) return 1;

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGQUIT);
  sigset_t old;
  if (pthread_sigmask(SIG_BLOCK, &set, &old) != 0) return 0;
  try {
    std::thread(console_signal_wait_loop, set).detach();
  } catch (const std::system_error &) {
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    ctrl_handler.store(nullptr);
    return 0;
  }
  waiter_started.store(true);
  return 1;
}
