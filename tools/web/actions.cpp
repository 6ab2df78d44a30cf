// Actions as the operator console would send them: the same command table
// and message builder, through the same queue writer.
#include "actions.h"

#include <mutex>

#include "console/link.h"
#include "console/messages.h"
#include "monitor_status.h"
#include "platform/process.h"

namespace {

// The monitor reads one queue message a pass of its loop (about 200 ms),
// and a block waits 200 ms more before its flush.
constexpr int TAKE_TIMEOUT_MS = 2000;

const web_action actions[] = {
    {"site-block", "Block", TARGET_SITE, "block", false},
    {"site-open", "Open", TARGET_SITE, "open", false},
    {"site-nomon", "Stop monitoring", TARGET_SITE, "nomon", false},
    {"site-noauto", "Never block automatically", TARGET_SITE, "noauto", false},
    {"site-auto", "Allow automatic blocks", TARGET_SITE, "auto", false},
    {"workstation-restrict", "Restrict", TARGET_WORKSTATION, "restrict", true},
    {"workstation-open", "Open", TARGET_WORKSTATION, "open", true},
};

int through_queue(const web_action &a, const std::string &address, std::string *message) {
  const console_command *c = find_command(a.command);
  if (!c) {
    *message = "the console has no command " + std::string(a.command);
    return ACTION_FAILED;
  }
  const std::string_view args[] = {address};
  built_message b = build_message(*c, args, route::queue);
  if (!b.error.empty()) {
    *message = b.error;
    return ACTION_FAILED;
  }
  if (link_error e = queue_send(b.bytes)) {
    *message = e.text;
    return ACTION_FAILED;
  }
  if (!wait_queue_empty(TAKE_TIMEOUT_MS)) {
    *message =
        "The command waits in the monitor's queue: the monitor has not read it. Is it "
        "running?";
    return ACTION_QUEUED;
  }
  *message = "The monitor took the command.";
  return ACTION_TAKEN;
}

// vantrel-admin writes the row in its own transaction and sends the
// workstation's reload through the same queue.
int through_admin(const web_action &a, const std::string &address, const std::string &store,
                  const std::string &admin, std::string *message) {
  std::string out;
  const int rc =
      run_program({admin, "workstation", std::string(a.command), address, "--store", store}, &out);
  if (rc != 0) {
    *message = rc < 0 ? "cannot run " + admin
                      : "vantrel-admin refused the change (exit status " + std::to_string(rc) + ")";
    return ACTION_FAILED;
  }
  if (!wait_queue_empty(TAKE_TIMEOUT_MS)) {
    *message =
        "The change is stored, but its reload waits in the monitor's queue: the monitor "
        "has not read it. Is it running?";
    return ACTION_QUEUED;
  }
  *message = "The change is stored and the monitor took it.";
  return ACTION_TAKEN;
}

}  // namespace

const web_action *find_action(std::string_view name) {
  for (const web_action &a : actions)
    if (a.name == name) return &a;
  return nullptr;
}

int run_action(const web_action &a, const std::string &address, const std::string &store,
               const std::string &admin_program, std::string *message) {
  // The queue writer keeps its descriptors and its last failure in
  // globals: one action at a time.
  static std::mutex one_at_a_time;
  std::lock_guard<std::mutex> lock(one_at_a_time);
  if (a.through_admin) return through_admin(a, address, store, admin_program, message);
  return through_queue(a, address, message);
}
