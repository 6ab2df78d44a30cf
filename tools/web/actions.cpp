// Actions as the operator console would send them: the same command table
// and message builder, through the same queue writer.
#include "actions.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "console/link.h"
#include "console/messages.h"
#include "monitor_status.h"
#include "store/db.h"

extern char **environ;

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

// The environment variable vantrel-admin reads its store from when no
// --store is given: a URI's password in a command line would be seen by
// every user in the process list, and the environment is not.
const char *const STORE_VARIABLE = "VANTREL_STORE";

// Runs the admin tool with args and the store handed over as above, its
// output dropped (its errors go where this program's go), and waits for
// it: its exit status, -1 when it could not run. The signals this program
// blocks or ignores are the tool's defaults again. Everything is made
// before the tool starts: other threads may hold the allocator's locks.
int run_admin(const std::string &admin, const std::vector<std::string> &args,
              const std::string &store) {
  std::vector<std::string> argv_text = {admin};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  // This program's environment, without a store of its own; a URI goes
  // into it, a file's path onto the command line.
  const std::string prefix = std::string(STORE_VARIABLE) + "=";
  std::vector<std::string> env_text;
  for (char **e = environ; e && *e; ++e)
    if (std::strncmp(*e, prefix.c_str(), prefix.size()) != 0) env_text.emplace_back(*e);
  if (db_is_uri(store.c_str())) {
    env_text.push_back(prefix + store);
  } else {
    argv_text.push_back("--store");
    argv_text.push_back(store);
  }
  std::vector<char *> argv, envp;
  for (std::string &a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (std::string &e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t files;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&files);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : {SIGINT, SIGQUIT, SIGTERM, SIGPIPE}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  const bool search = admin.find('/') == std::string::npos;
  const int rc = search ? posix_spawnp(&pid, argv[0], &files, &attr, argv.data(), envp.data())
                        : posix_spawn(&pid, argv[0], &files, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&files);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return -1;
  int status = 0;
  pid_t got;
  do {
    got = waitpid(pid, &status, 0);
  } while (got < 0 && errno == EINTR);
  if (got != pid) return -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// vantrel-admin writes the row in its own transaction and sends the
// workstation's reload through the same queue; it edits the store this
// program reads.
int through_admin(const web_action &a, const std::string &address, const std::string &store,
                  const std::string &admin, std::string *message) {
  const int rc = run_admin(admin, {"workstation", std::string(a.command), address}, store);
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
