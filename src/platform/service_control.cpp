// Service control through systemd.
//
// The dispatcher runs the service entry on a thread of its own and turns
// SIGTERM and SIGINT into the stop control on the dispatcher's thread; the
// status reports go out through sd_notify; the service manager operations
// write and remove unit files and drive systemctl, which always runs
// without a shell.
#include "platform/service_control.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/paths.h"
#include "platform/process.h"

struct scm_handle {
  std::string systemctl;
};

struct svc_handle {
  std::string systemctl;
  std::string unit;
};

namespace {

// ---- dispatcher ----------------------------------------------------------

std::string dispatcher_service;  // set before the entry thread starts
std::atomic<bool> dispatcher_active{false};
std::atomic<service_handler_fn> control_handler{nullptr};

// How often the dispatcher looks whether the service entry has returned.
constexpr long DISPATCH_POLL_NS = 100L * 1000 * 1000;

// ---- systemctl -------------------------------------------------------------

// Unit names are passed to systemctl and joined to the unit folder: keep
// them to systemd's own unit-name characters so that none can act as an
// option or leave the folder.
bool valid_unit_name(const char *unit) {
  if (!unit || !*unit || unit[0] == '-' || unit[0] == '.') return false;
  size_t n = std::strlen(unit);
  if (n > 255) return false;
  for (size_t i = 0; i < n; i++) {
    unsigned char c = static_cast<unsigned char>(unit[i]);
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == ':' || c == '_' || c == '.' || c == '-' || c == '@' || c == '\\';
    if (!ok) return false;
  }
  return std::strstr(unit, "..") == nullptr;
}

// The value of "NAME=value" in systemctl show's output; empty when missing.
std::string show_value(std::string_view text, std::string_view name) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() > name.size() && line.substr(0, name.size()) == name &&
        line[name.size()] == '=')
      return std::string(line.substr(name.size() + 1));
    pos = end + 1;
  }
  return {};
}

// systemctl show -p PROPERTY UNIT; 1 with *value set, 0 when it failed.
int show_property(const std::string &systemctl, const std::string &unit, const char *property,
                  std::string *value) {
  std::string out;
  if (run_program({systemctl, "show", "-p", property, unit}, &out) != 0) return 0;
  *value = show_value(out, property);
  return value->empty() ? 0 : 1;
}

int daemon_reload(const std::string &systemctl) {
  return run_program({systemctl, "daemon-reload"}) == 0 ? 1 : 0;
}

// ---- unit file text --------------------------------------------------------

bool has_control_chars(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

// A free-text setting: '%' would start a specifier.
std::string unit_text(std::string_view s) {
  std::string r;
  for (char c : s) {
    if (c == '%') r += '%';
    r += c;
  }
  return r;
}

// One quoted word of a unit setting: '%' and '$' would expand, backslash and
// quote would end or change the word.
std::string unit_quoted(std::string_view s, bool dollar) {
  std::string r = "\"";
  for (char c : s) {
    if (c == '%') r += '%';
    if (dollar && c == '$') r += '$';
    if (c == '\\' || c == '"') r += '\\';
    r += c;
  }
  r += '"';
  return r;
}

// ExecStart's program word, plain when nothing in it needs quoting.
std::string exec_word(std::string_view path) {
  for (char c : path) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '/' || c == '.' || c == '_' || c == '-' || c == '+' || c == ',' ||
                 c == '=' || c == ':' || c == '@';
    if (!plain) return unit_quoted(path, true);
  }
  return std::string(path);
}

// The locations the installer is using, so that the service uses the same.
const char *const INHERITED_ENV[] = {"VANTREL_RUNTIME_DIR", "VANTREL_REGISTRY",
                                     "VANTREL_SYSTEM_DIR", "VANTREL_MQ_PREFIX"};

// The unit's text; false when a value cannot be written into a unit safely.
bool build_unit(const char *description, const char *exec_path, std::string *text) {
  if (has_control_chars(description) || has_control_chars(exec_path)) return false;
  std::string t;
  t += "[Unit]\n";
  t += "Description=" + unit_text(description) + "\n";
  t += "After=network-online.target\n";
  t += "Wants=network-online.target\n";
  t += "\n[Service]\n";
  t += "Type=notify\n";
  // The program ends with status 1 after every run, a clean stop included.
  t += "SuccessExitStatus=1\n";
  t += "ExecStart=" + exec_word(exec_path) + "\n";
  for (const char *name : INHERITED_ENV) {
    const char *v = std::getenv(name);
    if (!v || !*v) continue;
    if (has_control_chars(v)) return false;
    t += "Environment=" + unit_quoted(std::string(name) + "=" + v, false) + "\n";
  }
  *text = std::move(t);
  return true;
}

bool write_new_file(const std::string &path, const std::string &text) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  bool ok = done == text.size() && fsync(fd) == 0;
  if (close(fd) != 0) ok = false;
  if (!ok) unlink(path.c_str());
  return ok;
}

std::string unit_file(const std::string &unit) { return unit_dir() + "/" + unit; }

}  // namespace

// ---- dispatcher ----------------------------------------------------------

int svc_start_dispatcher(const char *service_name, service_main_fn entry) {
  const char *sock = std::getenv("NOTIFY_SOCKET");
  if (!sock || !*sock || !service_name || !entry) return 0;

  // Blocked before the entry thread starts, so that it and every thread it
  // starts inherit the mask and the signals reach only this thread.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  if (pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr) != 0) return 0;

  dispatcher_service = service_name;
  dispatcher_active.store(true);
  std::atomic<bool> entry_done{false};
  std::thread service_thread;
  try {
    service_thread = std::thread([&entry_done, entry] {
      std::string name = dispatcher_service;
      char *argv[] = {name.data(), nullptr};
      entry(1, argv);
      entry_done.store(true);
    });
  } catch (const std::system_error &) {
    dispatcher_active.store(false);
    return 0;
  }

  const timespec poll_interval{0, DISPATCH_POLL_NS};
  // A stop that arrives before the entry has registered its handler is
  // kept and delivered once it has: systemd does not send it again.
  bool stop_pending = false;
  while (!entry_done.load()) {
    siginfo_t info;
    int sig = sigtimedwait(&stop_signals, &info, &poll_interval);
    if (sig == SIGTERM || sig == SIGINT) stop_pending = true;
    if (!stop_pending) continue;
    service_handler_fn handler = control_handler.load();
    if (!handler) continue;
    stop_pending = false;
    handler(SERVICE_CONTROL_STOP);
  }
  service_thread.join();
  dispatcher_active.store(false);
  control_handler.store(nullptr);
  // The signals stay blocked: the process is about to end, and a late stop
  // request must not turn a clean exit into death by signal.
  return 1;
}

int svc_register_handler(const char *service_name, service_handler_fn handler) {
  if (!handler || !service_name || !dispatcher_active.load()) return 0;
  if (dispatcher_service != service_name) return 0;
  control_handler.store(handler);
  return 1;
}

int svc_report_status(uint32_t state, uint32_t controls_accepted, uint32_t exit_code,
                      uint32_t check_point, uint32_t wait_hint) {
  (void)controls_accepted;  // systemd always accepts a stop through SIGTERM
  char text[256];
  const char *pending = nullptr;
  const char *prefix = "";
  switch (state) {
    case SERVICE_START_PENDING: pending = "Starting"; break;
    case SERVICE_STOP_PENDING: pending = "Stopping"; prefix = "STOPPING=1\n"; break;
    case SERVICE_CONTINUE_PENDING: pending = "Continuing"; break;
    case SERVICE_PAUSE_PENDING: pending = "Pausing"; break;
    case SERVICE_RUNNING:
      std::snprintf(text, sizeof text, "READY=1\nSTATUS=Running");
      break;
    case SERVICE_PAUSED:
      std::snprintf(text, sizeof text, "STATUS=Paused");
      break;
    case SERVICE_STOPPED:
      if (exit_code)
        std::snprintf(text, sizeof text, "STATUS=Stopped (exit code %u)", exit_code);
      else
        std::snprintf(text, sizeof text, "STATUS=Stopped");
      break;
    default:
      return 0;
  }
  if (pending) {
    int n = std::snprintf(text, sizeof text, "%sSTATUS=%s (check point %u)", prefix, pending,
                          check_point);
    if (wait_hint && n > 0 && static_cast<size_t>(n) < sizeof text)
      std::snprintf(text + n, sizeof text - static_cast<size_t>(n), "\nEXTEND_TIMEOUT_USEC=%llu",
                    static_cast<unsigned long long>(wait_hint) * 1000ULL);
  }
  return sd_notify(0, text) > 0 ? 1 : 0;
}

// ---- service manager -------------------------------------------------------

scm_handle *scm_open() {
  const char *forced = std::getenv("VANTREL_SYSTEMCTL");
  if (sd_booted() <= 0 && !(forced && *forced)) return nullptr;
  return new scm_handle{systemctl_path()};
}

void scm_close(scm_handle *scm) { delete scm; }

svc_handle *svc_open(scm_handle *scm, const char *unit) {
  if (!scm || !valid_unit_name(unit)) return nullptr;
  std::string load_state;
  if (!show_property(scm->systemctl, unit, "LoadState", &load_state)) return nullptr;
  if (load_state != "loaded") return nullptr;
  return new svc_handle{scm->systemctl, unit};
}

void svc_close(svc_handle *svc) { delete svc; }

svc_handle *svc_create(scm_handle *scm, const char *description, const char *unit,
                       const char *exec_path) {
  if (!scm || !description || !exec_path || exec_path[0] != '/' || !valid_unit_name(unit))
    return nullptr;
  std::string text;
  if (!build_unit(description, exec_path, &text)) return nullptr;
  std::string path = unit_file(unit);
  if (!write_new_file(path, text)) return nullptr;
  // A unit that systemd does not know would be half installed: take it
  // back so that the next install starts clean.
  if (!daemon_reload(scm->systemctl)) {
    unlink(path.c_str());
    return nullptr;
  }
  return new svc_handle{scm->systemctl, unit};
}

int svc_start(svc_handle *svc) {
  if (!svc) return 0;
  return run_program({svc->systemctl, "start", "--no-block", svc->unit}) == 0 ? 1 : 0;
}

int svc_control_stop(svc_handle *svc) {
  if (!svc) return 0;
  std::string active;
  if (show_property(svc->systemctl, svc->unit, "ActiveState", &active) &&
      (active == "inactive" || active == "failed"))
    return 0;
  return run_program({svc->systemctl, "stop", "--no-block", svc->unit}) == 0 ? 1 : 0;
}

int svc_query_state(svc_handle *svc, uint32_t *state) {
  if (!svc || !state) return 0;
  std::string active;
  if (!show_property(svc->systemctl, svc->unit, "ActiveState", &active)) return 0;
  if (active == "activating")
    *state = SERVICE_START_PENDING;
  else if (active == "active" || active == "reloading" || active == "refreshing")
    *state = SERVICE_RUNNING;
  else if (active == "deactivating")
    *state = SERVICE_STOP_PENDING;
  else if (active == "inactive" || active == "failed")
    *state = SERVICE_STOPPED;
  else
    return 0;
  return 1;
}

// Done once the unit file is gone: the service can no longer be started.
// A reload that fails only leaves systemd's view stale until its next one.
int svc_delete(svc_handle *svc) {
  if (!svc) return 0;
  if (unlink(unit_file(svc->unit).c_str()) != 0) return 0;
  if (!daemon_reload(svc->systemctl))
    std::fprintf(stderr, "systemctl daemon-reload failed; systemd still lists %s until reloaded\n",
                 svc->unit.c_str());
  return 1;
}
