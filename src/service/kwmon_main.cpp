// The monitor's one working thread: start-up, the main loop and shut-down.
#include <cstdio>
#include <cstring>
#include <string>

#include "capture/channel.h"
#include "capture/events.h"
#include "console/commands.h"
#include "console/console.h"
#include "platform/msgqueue.h"
#include "platform/platform_log.h"
#include "platform/service_control.h"
#include "platform/timing.h"
#include "rules/events.h"
#include "service/host.h"
#include "service/kwmon.h"
#include "service/scheduler.h"
#include "store/maintenance.h"
#include "store/store.h"
#include "tracking/entries.h"
#include "tracking/table.h"

namespace {

// Records handled per pass before the loop turns to the console, the clock
// and the command queue.
constexpr int RECORDS_PER_PASS = 21;
constexpr int PASS_WAIT_MS = 200;
constexpr int DEVICE_RETRY_MS = 800;

char command_buffer[MSG_BUFFER_SIZE];

// The platform layer's own diagnostics go to err.log once it is open.
void log_platform_line(const char *line) {
  if (err_log)
    logit(err_log, "%s", line);
  else
    std::fprintf(stderr, "%s\n", line);
}

LOGHANDLE open_log(const char *name) {
  std::string path = std::string(install_dir) + name;
  LOGHANDLE log = logit_init(path.c_str(), 1);
  if (!log) std::fprintf(stderr, "Cannot open log file %s\n", path.c_str());
  return log;
}

void destroy_table(idx_table *&table) {
  if (table) table_destroy(table);
  table = nullptr;
}

}  // namespace

int system_start() {
  if (!get_install_dir(install_dir)) return 0;

  err_log = open_log("err.log");
  charge_log = open_log("charge.log");
  platform_set_log(log_platform_line);

  cleanup();
  logit(err_log, "System started.");
  vprint("Just after time\n");

  // Without an adapter address start-up goes on with 0.0.0.0 and no mask.
  get_adapter_address();
  vprint("Just after get ip\n");

  int opened = device_open();
  if (opened == -1) {
    // The driver service has been asked to start; give it a moment once.
    plain_sleep(DEVICE_RETRY_MS);
    opened = device_open();
    if (opened == -1) {
      logit(err_log, "Failed to bring up Network Device.");
      return 0;
    }
  }

  if (!socket_init()) {
    device_close();
    logit(err_log, "Failed to Initilize Sockets Interface.");
    return 0;
  }
  if (!init_db_engine()) {
    device_close();
    socket_cleanup();
    logit(err_log, "Failed to Initilize DB memory structures.");
    return 0;
  }
  if (!open_database(install_dir, "KWData.mdb")) {
    device_close();
    socket_cleanup();
    logit(err_log, "Failed to Connect to database.");
    return 0;
  }
  write_mask_db(local_mask_text);
  return 1;
}

void system_shutdown() {
  vprint("shutdown DB\n");
  close_database();
  vprint("shutdown device\n");
  device_close();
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
  daily_cleanup();

  client_cache = table_init(CLIENT_CACHE_SIZE, compare_address_key, create_address_entry, free_entry);
  site_cache = table_init(SITE_CACHE_SIZE, compare_address_key, create_address_entry, free_entry);
  proxy_cache = table_init(PROXY_CACHE_SIZE, compare_address_key, create_address_entry, free_entry);
  user_cache = table_init(USER_CACHE_SIZE, compare_name_key, create_user_entry, free_entry);

  ev_load_rules(0);

  reset_radius_slots();
  radius_table = table_init(RADIUS_TABLE_SIZE, compare_slot_key, take_radius_slot, release_radius_slot);

  read_special_sites(site_cache);
  read_special_clients(client_cache);
  read_Licmasks_db();
  read_groups_db();

  device_write_command(DEV_READY);

  while (running) {
    for (int handled = 0; handled < RECORDS_PER_PASS; ++handled)
      if (!read_device_event()) break;
    console_service();
    scheduler_tick();
    if (msg_read(COMMAND_QUEUE, command_buffer)) process_command_message(command_buffer, 0);
    alertable_wait(PASS_WAIT_MS);
  }

  destroy_table(client_cache);
  destroy_table(site_cache);
  destroy_table(proxy_cache);
  destroy_table(user_cache);
  destroy_table(radius_table);
  msg_close(COMMAND_QUEUE);
  system_shutdown();
  vprint("Exit KWmon_Main\n");
  return 1;
}
