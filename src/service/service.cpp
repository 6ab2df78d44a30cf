// The program's entry, the service plumbing and the foreground mode.
//
// All of the service's work runs on the thread that runs KWmon_Main. The
// stop control arrives on the dispatcher's thread and the console events on
// a signal-waiting thread; both only clear `running` and report the state,
// which is why `running` is atomic and the status record has its lock.
#include <strings.h>

#include <cstdio>
#include <mutex>

#include "platform/console_signals.h"
#include "platform/service_control.h"
#include "platform/timing.h"
#include "service/install.h"
#include "service/kwmon.h"

const char *const SERVICE_NAME = "Vantrel Monitor";
std::atomic<int> running{1};
char install_dir[INSTALL_DIR_SIZE];

namespace {

struct service_status_record {
  uint32_t service_type;
  uint32_t current_state;
  uint32_t controls_accepted;
  uint32_t win32_exit_code;
  uint32_t service_specific_exit_code;
  uint32_t check_point;
  uint32_t wait_hint;
};

std::mutex status_lock;  // guards service_status and the report that sends it
service_status_record service_status{};

constexpr uint32_t NO_ERROR = 0;

void print_usage(const char *program) {
  std::printf(
      "Usage: %s [-debug | -install | -remove | -help]\n"
      "  (no option)  run as the systemd service %s (Type=notify)\n"
      "  -debug       run in the foreground, printing progress; Ctrl+C stops\n"
      "  -install     install the systemd unit vantrel-monitor.service\n"
      "  -remove      stop the service and remove its unit\n"
      "  -help        print this text\n"
      "Options may also start with '/'; letter case does not matter.\n",
      program, SERVICE_NAME);
}

}  // namespace

int kwmon_entry(int argc, char **argv) {
  // A pipe gets every line at once (a supervisor or a test reads them).
  std::setvbuf(stdout, nullptr, _IOLBF, 0);

  if (argc > 1 && argv[1] && (argv[1][0] == '-' || argv[1][0] == '/')) {
    const char *option = argv[1] + 1;
    if (strcasecmp(option, "help") == 0 || strcasecmp(option, "-help") == 0) {
      print_usage(argv[0]);
      return 0;
    }
    if (strcasecmp(option, "install") == 0) {
      verbose = 1;
      install_service();
      return 1;
    }
    if (strcasecmp(option, "remove") == 0) {
      verbose = 1;
      remove_service();
      return 1;
    }
    if (strcasecmp(option, "debug") == 0) {
      verbose = 1;
      run_debug();
      return 1;
    }
  }

  // Returns at once when not started by the service manager.
  svc_start_dispatcher(SERVICE_NAME, service_main);
  plain_sleep(3000);
  return 1;
}

void service_main(int, char **) {
  if (svc_register_handler(SERVICE_NAME, CtrL_service)) {
    {
      std::lock_guard<std::mutex> hold(status_lock);
      service_status.service_type = SERVICE_WIN32_OWN_PROCESS;
      service_status.service_specific_exit_code = 0;
    }
    if (set_service_status(SERVICE_START_PENDING, NO_ERROR, 1, 3000)) KWmon_Main();
  }
  set_service_status(SERVICE_STOP_PENDING, NO_ERROR, 1, 5000);
  plain_sleep(5000);
  set_service_status(SERVICE_STOPPED, NO_ERROR, 0, 1000);
}

int set_service_status(uint32_t state, uint32_t exit_code, uint32_t check_point,
                       uint32_t wait_hint) {
  if (verbose == 1) return 1;
  std::lock_guard<std::mutex> hold(status_lock);
  service_status.controls_accepted =
      state == SERVICE_START_PENDING ? 0 : SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_PAUSE_CONTINUE;
  service_status.current_state = state;
  service_status.win32_exit_code = exit_code;
  service_status.check_point = check_point;
  service_status.wait_hint = wait_hint;
  int sent = svc_report_status(service_status.current_state, service_status.controls_accepted,
                               service_status.win32_exit_code, service_status.check_point,
                               service_status.wait_hint);
  if (!sent) running = 0;
  return sent;
}

void CtrL_service(uint32_t control) {
  logit(err_log, "CtrL_service %d", static_cast<int>(control));
  if (control == SERVICE_CONTROL_STOP || control == SERVICE_CONTROL_SHUTDOWN) {
    set_service_status(SERVICE_STOP_PENDING, NO_ERROR, 1, 4000);
    running = 0;
    logit(err_log, "Service_Control_Stop");
    plain_sleep(1500);
    return;
  }
  // Pause, continue, interrogate: nothing changes; the state is reported again.
  uint32_t state, exit_code;
  {
    std::lock_guard<std::mutex> hold(status_lock);
    state = service_status.current_state;
    exit_code = service_status.win32_exit_code;
  }
  set_service_status(state, exit_code, 1, 0);
}

int run_debug() {
  vprint("Debugging start\n");
  console_set_ctrl_handler(console_ctrl_handler);
  return KWmon_Main();
}

int console_ctrl_handler(uint32_t event) {
  if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) {
    running = 0;
    return 1;
  }
  return 0;
}
