// The monitor's one working thread: start-up, the main loop and shut-down.
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "base/logs.h"
#include "capture/events.h"
#include "capture/passes.h"
#include "console/commands.h"
#include "console/console.h"
#include "device/channel.h"
#include "platform/clock.h"
#include "platform/msgqueue.h"
#include "platform/platform_log.h"
#include "platform/service_control.h"
#include "platform/timing.h"
#include "rules/events.h"
#include "service/host.h"
#include "service/kwmon.h"
#include "service/scheduler.h"
#include "store/store.h"
#include "tracking/host_blocks.h"
#include "tracking/maintenance.h"
#include "tracking/tracking.h"

namespace {

constexpr mode_t MONITOR_UMASK = 027;

// Records handled per pass; full passes share a commit up to the group's
// bounds before the loop turns to the console, the clock and the command
// queue (see capture/passes.h).
constexpr pass_limits PASS_LIMITS{21, 420, 100};
constexpr int PASS_WAIT_MS = 200;
constexpr int RECORD_WAIT_SLICE_MS = 1;

// A queue message fills at most MSG_BUFFER_SIZE bytes; the byte after them
// stays zero, so its text always ends.
char command_buffer[MSG_BUFFER_SIZE + 1];

// Falling behind: records have waited for more than a second (every pass
// since then found a full pass waiting). Said once a minute while it lasts.
constexpr std::time_t BEHIND_AFTER_S = 1;
constexpr std::time_t BEHIND_REPEAT_S = 60;
std::time_t behind_since = 0;
std::time_t behind_said = 0;

void watch_backlog(bool full_pass) {
  const std::time_t now = clock_now();
  if (!full_pass) {
    behind_since = 0;
    return;
  }
  if (behind_since == 0) behind_since = now;
  if (now - behind_since < BEHIND_AFTER_S || now - behind_said < BEHIND_REPEAT_S) return;
  behind_said = now;
  logit(err_log, "Falling behind: driver records have waited %ld s to be read",
        static_cast<long>(now - behind_since));
}

// The main loop's wait, in slices that end once a driver record waits.
void wait_for_records(int ms) {
  for (int waited = 0; waited < ms && !device_records_waiting(); waited += RECORD_WAIT_SLICE_MS)
    alertable_wait(RECORD_WAIT_SLICE_MS);
}

// The platform layer's own diagnostics go to err.log once it is open.
void log_platform_line(const char *line) {
  if (err_log)
    logit(err_log, "%s", line);
  else
    std::fprintf(stderr, "%s\n", line);
}

LOGHANDLE open_log(const char *name) {
  std::string path = std::string(install_dir) + name;
  LOGHANDLE log = process_log_open(path.c_str());
  if (!log) std::fprintf(stderr, "Cannot open log file %s\n", path.c_str());
  return log;
}

}  // namespace

int system_start() {
  // Whatever the monitor makes is for its account and its group, never
  // for everyone, whichever umask started it (a shell's 000 included).
  // What must be wider says so itself (the pipe's folder and socket, the
  // queues).
  umask(MONITOR_UMASK);
  if (!get_install_dir(install_dir)) return 0;

  err_log = open_log("err.log");
  charge_log = open_log("charge.log");
  // In the foreground the terminal is the only view: what goes to err.log
  // shows there too (a missing driver, a store that will not open).
  if (verbose) logit_echo(err_log, 1);
  platform_set_log(log_platform_line);

  cleanup();
  logit(err_log, "System started.");
  vprint("Just after time\n");

  // Without an adapter address start-up goes on with 0.0.0.0 and no mask.
  get_adapter_address();
  get_local_prefixes();
  vprint("Just after get ip\n");

  if (device_start(local_address) == -1) return 0;

  if (!socket_init()) {
    device_stop();
    logit(err_log, "Failed to Initilize Sockets Interface.");
    return 0;
  }
  int store = store_start(install_dir);
  if (store != STORE_STARTED) {
    device_stop();
    socket_cleanup();
    logit(err_log, store == STORE_NO_ENGINE ? "Failed to Initilize DB memory structures."
                                            : "Failed to Connect to database.");
    return 0;
  }
  write_mask_db(local_mask_text);
  return 1;
}

void system_shutdown() {
  vprint("shutdown DB\n");
  store_stop();
  vprint("shutdown device\n");
  device_stop();
  vprint("shutdown sockets\n");
  socket_cleanup();
  vprint("shutdown system\n");
  logit(err_log, "Shutdown System");
  platform_set_log(nullptr);
  logit_close(&err_log);
}

int KWmon_Main() {
  // Running is reported before the start-up work, as the service manager
  // would otherwise time the start out while the store is trimmed.
  if (!set_service_status(SERVICE_START_PENDING, 0, 2, 3000)) return 0;
  if (!set_service_status(SERVICE_RUNNING, 0, 3, 0)) return 0;

  if (!system_start()) return 0;
  vprint("System up.\n");

  load_parameters_db();
  daily_cleanup();  // before the caches exist
  ev_load_rules(0);
  if (!tracking_start()) {
    logit(err_log, "Failed to Initilize DB memory structures.");
    system_shutdown();
    return 0;
  }
  // After the addresses: the driver gets every host name blocked by name.
  load_host_blocks_db(1);
  console_start();
  scheduler_start();

  device_write_command(DEV_READY);

  bool after_full = false;  // the last pass of the previous round was full
  while (running) {
    // The accesses of a pass commit together, and full passes in a row
    // share their commit: after a crash a pass is all in the store or not.
    const pass_outcome pass = run_passes(PASS_LIMITS);
    console_service();
    scheduler_tick();
    if (msg_read(COMMAND_QUEUE, command_buffer)) process_command_message(command_buffer, 0);
    // A full pass means more records wait: the next starts at once. A
    // short pass after full ones is the end of a burst, or only a moment
    // in which the driver's socket ran dry while the driver refilled it:
    // the wait then ends as soon as records come. Otherwise (a quiet
    // network) a pass, and its commit, every PASS_WAIT_MS.
    const bool full_pass = pass.last_full;
    watch_backlog(full_pass);
    if (full_pass)
      alertable_wait(0);
    else if (after_full || pass.passes > 1)
      wait_for_records(PASS_WAIT_MS);
    else
      alertable_wait(PASS_WAIT_MS);
    after_full = full_pass;
  }

  console_stop();
  tracking_stop();
  rules_stop();
  msg_close(COMMAND_QUEUE);
  system_shutdown();
  vprint("Exit KWmon_Main\n");
  return 1;
}
