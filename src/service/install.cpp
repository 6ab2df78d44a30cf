// Installing and removing the monitor as a systemd service (options
// "-install" and "-remove"). Both run in the console and say every step
// there; nothing goes to the logs or the store.
#include "service/install.h"

#include <cstdio>

#include "platform/paths.h"
#include "platform/service_control.h"
#include "platform/timing.h"
#include "service/kwmon.h"

namespace {

const char *const SERVICE_UNIT = "vantrel-monitor.service";
constexpr unsigned PROGRAM_PATH_SIZE = 300;

}  // namespace

void install_service() {
  char program[PROGRAM_PATH_SIZE];
  if (!program_file_path(program, sizeof program)) {
    vprint("Unable to install %s\n", SERVICE_NAME);
    return;
  }
  scm_handle *scm = scm_open();
  if (!scm) {
    vprint("Open Service Manager Failed.\n");
    return;
  }
  svc_handle *svc = svc_create(scm, SERVICE_NAME, SERVICE_UNIT, program);
  if (svc) {
    vprint("%s installed.\n", SERVICE_NAME);
    svc_close(svc);
  } else {
    vprint("Create Service failed.\n");
  }
  scm_close(scm);
}

void remove_service() {
  scm_handle *scm = scm_open();
  if (!scm) return;
  svc_handle *svc = svc_open(scm, SERVICE_UNIT);
  if (!svc) {
    vprint("OpenService Failed.\n");
    scm_close(scm);
    return;
  }

  if (svc_control_stop(svc)) {
    vprint("Stopping %s ", SERVICE_NAME);
    std::fflush(stdout);
    plain_sleep(1000);
    // The service reports stop pending for as long as it tears down; there
    // is no limit here (systemd's own stop timeout ends a hung one).
    uint32_t state = 0;
    while (svc_query_state(svc, &state) && state == SERVICE_STOP_PENDING) {
      vprint(".");
      std::fflush(stdout);
      plain_sleep(1000);
    }
    if (state == SERVICE_STOPPED)
      vprint("\n%s Stopped.\n", SERVICE_NAME);
    else
      vprint("\n%s faied to stop.\n", SERVICE_NAME);
  }

  if (svc_delete(svc))
    vprint("%s removed.\n", SERVICE_NAME);
  else
    vprint("%s count not be removed.\n", SERVICE_NAME);

  svc_close(svc);
  scm_close(scm);
}
