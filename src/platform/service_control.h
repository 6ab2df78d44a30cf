// Service control through systemd: the dispatcher, status reports through
// sd_notify, and the service manager operations used by install, remove and
// the capture driver start.
#pragma once
#include <cstdint>

// Service states and controls, numbered as the service manager numbers them.
enum : uint32_t {
  SERVICE_STOPPED = 1,
  SERVICE_START_PENDING = 2,
  SERVICE_STOP_PENDING = 3,
  SERVICE_RUNNING = 4,
  SERVICE_CONTINUE_PENDING = 5,
  SERVICE_PAUSE_PENDING = 6,
  SERVICE_PAUSED = 7,
};
enum : uint32_t {
  SERVICE_CONTROL_STOP = 1,
  SERVICE_CONTROL_PAUSE = 2,
  SERVICE_CONTROL_CONTINUE = 3,
  SERVICE_CONTROL_INTERROGATE = 4,
  SERVICE_CONTROL_SHUTDOWN = 5,
};
constexpr uint32_t SERVICE_WIN32_OWN_PROCESS = 0x10;
constexpr uint32_t SERVICE_ACCEPT_STOP = 1;
constexpr uint32_t SERVICE_ACCEPT_PAUSE_CONTINUE = 2;

using service_main_fn = void (*)(int argc, char **argv);
using service_handler_fn = void (*)(uint32_t control);

// Runs the service entry on a thread of its own when started by systemd
// (NOTIFY_SOCKET set); SIGTERM and SIGINT become SERVICE_CONTROL_STOP on the
// calling thread. Returns 1 when the service entry has returned, 0 at once
// when not started by systemd.
int svc_start_dispatcher(const char *service_name, service_main_fn entry);

// Registers the control handler; 1 done.
int svc_register_handler(const char *service_name, service_handler_fn handler);

// One status report through sd_notify; nonzero when sent.
int svc_report_status(uint32_t state, uint32_t controls_accepted, uint32_t exit_code,
                      uint32_t check_point, uint32_t wait_hint);

// Service manager handles. Opening the manager succeeds when systemd runs
// the system or $VANTREL_SYSTEMCTL names a systemctl to use.
struct scm_handle;
struct svc_handle;

scm_handle *scm_open();
void scm_close(scm_handle *scm);

// Opens a unit ("kaptr.service"); null unless systemd reports it loaded.
svc_handle *svc_open(scm_handle *scm, const char *unit);
void svc_close(svc_handle *svc);

// Writes the unit file (demand start, Type=notify, ExecStart=exec_path) and
// reloads systemd. Fails when the unit file already exists. Returns the new
// service's handle or null.
svc_handle *svc_create(scm_handle *scm, const char *description, const char *unit,
                       const char *exec_path);
int svc_start(svc_handle *svc);         // systemctl start --no-block; 1 accepted
int svc_control_stop(svc_handle *svc);  // 1 accepted, 0 refused (not running)
int svc_query_state(svc_handle *svc, uint32_t *state);  // 1 read
int svc_delete(svc_handle *svc);        // removes the unit file and reloads; 1 done
