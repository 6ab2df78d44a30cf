// kaptr, the capture driver: frames in from libpcap (an interface or a
// capture file), through the engine, records out to the monitor over the
// device socket, or as text lines with --print.
//
// One thread and one poll loop: the listening socket, the monitor's
// connection and the live capture's descriptor. Signals only set a flag
// (they are blocked outside ppoll, so the loop sees them at once).
#include <signal.h>
#include <systemd/sd-daemon.h>
#include <time.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/logit.h"
#include "wire/capture.h"
#include "engine/engine.h"
#include "engine/hosts.h"
#include "serve/options.h"
#include "platform/paths.h"
#include "platform/platform_log.h"
#include "serve/privileges.h"
#include "serve/record_text.h"
#include "serve/server.h"
#include "serve/version.h"

namespace {

constexpr int64_t SECOND_US = 1000000;
constexpr int64_t QUARTER_US = 15 * 60 * SECOND_US;
constexpr int64_t REOPEN_US = 5 * SECOND_US;
constexpr int FRAMES_PER_PASS = 256;
// Reading a file pauses while this many records wait to be sent: the
// socket holds them back, so the file is read as fast as the monitor reads.
constexpr size_t READ_AHEAD_RECORDS = 256;
const char *const DEFAULT_USER = "kaptr";

kaptr_options opt;
LOGHANDLE log_handle = nullptr;
bool log_on_stderr = false;
volatile sig_atomic_t stop_requested = 0;

bool delivering = false;       // the filter is on: frames go to the engine
uint64_t frames_unwanted = 0;  // frames read while the filter was off
int64_t last_tick_us = 0;
int64_t last_frame_us = 0;
int64_t reopen_at_us = 0;  // a failed live capture is opened again then

void on_signal(int) { stop_requested = 1; }

int64_t now_us() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * SECOND_US + ts.tv_nsec / 1000;
}

// A start-up failure: in the log, and once on stderr whatever the log is.
void fail_line(const std::string &line) {
  logit(log_handle, "%s", line.c_str());
  if (!log_on_stderr) std::fprintf(stderr, "kaptr: %s\n", line.c_str());
}

void log_platform_line(const char *line) { logit(log_handle, "%s", line); }

void open_log() {
  if (!opt.log_dir.empty()) {
    std::string path = opt.log_dir + "kaptr.log";
    log_handle = logit_init(path.c_str(), 1);
    if (!log_handle)
      std::fprintf(stderr, "kaptr: cannot open %s: %s; logging on stderr\n", path.c_str(),
                   strerror(errno));
  }
  // Without a log file the lines go to stderr only (the journal, under
  // systemd): logit writes them to nowhere and echoes them.
  if (!log_handle) {
    log_handle = logit_init("/dev/null", 1);
    log_on_stderr = true;
  }
  if (opt.foreground || opt.print) log_on_stderr = true;
  logit_echo(log_handle, log_on_stderr ? 1 : 0);
  platform_set_log(log_platform_line);
}

void log_counts(const char *when) {
  const engine_stats *e = engine_statistics();
  const server_counts *s = server_statistics();
  capture_counts k{};
  capture_statistics(&k);
  logit(log_handle,
        "counts (%s): frames %" PRIu64 " bytes %" PRIu64 " malformed %" PRIu64 " records %" PRIu64
        " sent %" PRIu64 " unfiltered %" PRIu64,
        when, e->frames, e->bytes, e->malformed, e->records, s->sent, frames_unwanted);
  logit(log_handle,
        "dropped (%s): connections %" PRIu64 " stream %" PRIu64 " out-of-order %" PRIu64
        " radius %" PRIu64 " addresses %" PRIu64 " queue-full %" PRIu64 " no-session %" PRIu64
        " monitor-left %" PRIu64 " kernel %" PRIu64 " interface %" PRIu64 " ipv6-unasked %" PRIu64,
        when, e->connections_dropped, e->stream_dropped, e->out_of_order, e->radius_dropped,
        e->addresses_dropped, server_dropped_full(), s->dropped_idle, s->dropped_left, k.dropped,
        k.if_dropped, s->ipv6_unasked);
  logit(log_handle,
        "blocks (%s): sent %" PRIu64 " held %" PRIu64 " failed %" PRIu64 " inject-failed %" PRIu64
        "; sessions %" PRIu64 " refused %" PRIu64 " busy %" PRIu64,
        when, e->blocks_sent, e->blocks_held, e->blocks_failed, e->inject_failed, s->accepted,
        s->refused, s->busy);
  logit(log_handle,
        "streams (%s): holes filled %" PRIu64 " given-up %" PRIu64 " resyncs %" PRIu64
        " hold-full %" PRIu64 " hold-peak %" PRIu64 " heads-cut %" PRIu64 " encrypted %" PRIu64
        " ipv6 %" PRIu64,
        when, e->holes_filled, e->holes_given_up, e->resyncs, e->hold_full, e->hold_peak,
        e->heads_cut, e->encrypted, e->ipv6_frames);
  logit(log_handle,
        "table (%s): evicted half-open %" PRIu64 " idle %" PRIu64 " refused full %" PRIu64
        " source %" PRIu64,
        when, e->evicted_half_open, e->evicted_idle, e->refused_full, e->refused_source);
  const host_counts *h = hosts_statistics();
  logit(log_handle,
        "hosts (%s): carried %" PRIu64 " from-dns %" PRIu64 " bad %" PRIu64 " too-long %" PRIu64
        " unasked %" PRIu64 " dns answers %" PRIu64 " bad %" PRIu64 " table %" PRIu64
        " evicted %" PRIu64 " host blocks %" PRIu64 " blocked %" PRIu64 " refused %" PRIu64,
        when, h->carried, h->from_dns, h->bad, h->too_long, s->hosts_unasked, h->dns_answers,
        h->dns_bad, h->dns_size, h->dns_evicted, h->patterns, h->blocked,
        e->host_blocks_dropped);
  logit(log_handle,
        "quic (%s): connections %" PRIu64 " dropped %" PRIu64 " blocks sent %" PRIu64
        " held %" PRIu64 " failed %" PRIu64,
        when, e->quic_connections, e->quic_dropped, e->quic_blocks_sent, e->quic_blocks_held,
        e->quic_blocks_failed);
}

// ---- Records out.

void print_record(const uint8_t *record, size_t len, void *) {
  std::string line = record_text(record, len);
  line.push_back('\n');
  // A reader that has gone (kaptr --print | head) ends the run.
  if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size()) stop_requested = 1;
}

void submit_record(const uint8_t *record, size_t len, void *) { server_submit(record, len); }

int inject_frame(const uint8_t *frame, size_t len, void *) { return capture_inject(frame, len); }

// ---- Frames in.

void on_frame(int64_t time_us, int link_type, const uint8_t *frame, size_t caplen, size_t wire_len,
              void *) {
  if (!delivering) {
    ++frames_unwanted;
    return;
  }
  // A file's clock is its frames' time: idle connections end in capture
  // time, whatever the speed of reading.
  if (!capture_is_live() && time_us - last_tick_us >= SECOND_US) {
    engine_tick(time_us);
    last_tick_us = time_us;
  }
  last_frame_us = time_us;
  engine_frame(time_us, link_type, frame, caplen, wire_len);
}

int open_live(const char *why) {
  std::string error;
  if (capture_open_live(opt.interface.c_str(), &error)) {
    if (capture_link_supported(&error)) {
      logit(log_handle, "capture on %s open (%s)", opt.interface.c_str(), why);
      return 1;
    }
    capture_close();
  }
  logit(log_handle, "cannot capture on %s: %s", opt.interface.c_str(), error.c_str());
  return 0;
}

// ---- The monitor's session.

int on_filter(uint32_t value, void *) {
  if (value == FILTER_NONE) {
    delivering = false;
    logit(log_handle, "device: packet filter off");
    return 1;
  }
  if (!capture_is_open()) {
    if (!opt.read_file.empty()) {
      logit(log_handle, "device: promiscuous mode refused: %s is read already",
            opt.read_file.c_str());
      return 0;
    }
    if (!open_live("filter request")) return 0;
  }
  delivering = true;
  logit(log_handle, "device: packet filter promiscuous on %s", capture_name().c_str());
  return 1;
}

void on_session_start(void *) {
  const uint32_t forms = server_forms();
  if (forms & DEV_FORM_IPV6 && forms & DEV_FORM_HOSTS)
    logit(log_handle, "device: DEV_INIT, records flow, IPv6 forms and host records too");
  else if (forms & DEV_FORM_HOSTS)
    logit(log_handle, "device: DEV_INIT, records flow, host records too");
  else if (forms & DEV_FORM_IPV6)
    logit(log_handle, "device: DEV_INIT, records flow, IPv6 forms too");
  else
    logit(log_handle, "device: DEV_INIT, records flow");
}
void on_session_end(void *) { delivering = false; }
void on_local_address(const uint8_t address[4], void *) { engine_local_address(address); }
void on_quarter(void *) { engine_quarter(); }
void on_address(const device_address *record, void *) { engine_address(record); }
void on_address6(const device_address6 *record, void *) { engine_address6(record); }
void on_host_block(const device_host_block *record, void *) { engine_host_block(record); }

// ---- Start-up.

int start_engine() {
  engine_options eo;
  eo.enforce = opt.enforce;
  // Printed only when asked for; a session gets them when its DEV_INIT asks.
  eo.host_records = !opt.print || opt.hosts;
  if (opt.hold_bytes) eo.limits.hold_bytes = opt.hold_bytes;
  if (opt.hold_seconds) eo.limits.hold_ms = static_cast<uint32_t>(opt.hold_seconds * 1000);
  if (opt.half_open_seconds) eo.limits.half_open_s = static_cast<uint32_t>(opt.half_open_seconds);
  eo.sink = opt.print ? print_record : submit_record;
  eo.inject = inject_frame;
  if (!engine_start(&eo)) {
    fail_line("cannot start: the engine's tables do not fit in memory");
    return 0;
  }
  return 1;
}

// A source whose frames the engine cannot read would run empty without a
// word: it fails the start instead.
int link_readable() {
  std::string error;
  if (capture_link_supported(&error)) return 1;
  fail_line(error);
  capture_close();
  return 0;
}

int open_source() {
  std::string error;
  if (!opt.read_file.empty()) {
    if (!capture_open_file(opt.read_file.c_str(), &error)) {
      fail_line("cannot read " + opt.read_file + ": " + error);
      return 0;
    }
    return link_readable();
  }
  if (opt.interface.empty()) {
    fail_line("no interface to capture on: give --interface or --read, or Bind in the registry");
    return 0;
  }
  // Opened now, while the process may still do so: the filter request
  // that switches delivery on comes after root has been dropped.
  if (!capture_open_live(opt.interface.c_str(), &error)) {
    fail_line("cannot capture on " + opt.interface + ": " + error);
    return 0;
  }
  if (!link_readable()) return 0;
  logit(log_handle, "capture on %s open", opt.interface.c_str());
  return 1;
}

int start_server() {
  server_config sc;
  sc.path = opt.socket_path.empty() ? device_path(KAPTR_DEVICE_NAME) : opt.socket_path;
  sc.accounts = opt.accounts_set ? opt.accounts.c_str() : nullptr;
  sc.version = KAPTR_VERSION;
  sc.keep_records = !opt.read_file.empty();
  sc.log = log_handle;
  server_hooks hooks;
  hooks.filter = on_filter;
  hooks.session_start = on_session_start;
  hooks.session_end = on_session_end;
  hooks.local_address = on_local_address;
  hooks.quarter = on_quarter;
  hooks.address = on_address;
  hooks.address6 = on_address6;
  hooks.host_block = on_host_block;
  if (!server_start(&sc, &hooks)) {
    fail_line("cannot serve the device socket " + sc.path);
    return 0;
  }
  logit(log_handle, "device %s listening", sc.path.c_str());
  return 1;
}

int drop_privileges() {
  std::string report;
  bool required = !opt.user.empty();
  const char *user = required ? opt.user.c_str() : DEFAULT_USER;
  if (!privileges_drop(user, required, capture_is_live(), &report)) {
    fail_line(report);
    return 0;
  }
  logit(log_handle, "%s", report.c_str());
  return 1;
}

// ---- The loops.

// Waits for the descriptors or a signal, at most timeout_ms.
int wait_for(pollfd *fds, int n, int timeout_ms, const sigset_t *unblocked) {
  timespec ts{timeout_ms / 1000, (timeout_ms % 1000) * 1000000L};
  int r = ppoll(fds, static_cast<nfds_t>(n), timeout_ms < 0 ? nullptr : &ts, unblocked);
  if (r >= 0) return r;
  if (errno == EINTR) {  // a stop signal: nothing is ready
    for (int i = 0; i < n; ++i) fds[i].revents = 0;
    return 0;
  }
  logit(log_handle, "poll: %s", strerror(errno));
  return -1;
}

// The milliseconds until the next whole second after last.
int until_next_second(int64_t last, int64_t now) {
  int64_t due = last + SECOND_US - now;
  if (due <= 0) return 0;
  return static_cast<int>((due + 999) / 1000);
}

int run_live(const sigset_t *unblocked) {
  int64_t now = now_us();
  last_tick_us = now;
  int64_t next_counts = (now / QUARTER_US + 1) * QUARTER_US;
  while (!stop_requested) {
    pollfd fds[3];
    int n = opt.print ? 0 : server_poll_fds(fds);
    int served = n;
    int cap = capture_fd();
    if (cap >= 0) fds[n++] = pollfd{cap, POLLIN, 0};
    if (wait_for(fds, n, until_next_second(last_tick_us, now_us()), unblocked) < 0) return 1;
    if (!opt.print) server_service(fds, served);
    if (cap >= 0 && fds[n - 1].revents) {
      std::string error;
      if (capture_dispatch(FRAMES_PER_PASS, on_frame, nullptr, &error) < 0) {
        logit(log_handle, "capture on %s failed: %s; opened again in 5 s", opt.interface.c_str(),
              error.c_str());
        capture_close();
        reopen_at_us = now_us() + REOPEN_US;
      }
    }
    now = now_us();
    if (!capture_is_open() && delivering && now >= reopen_at_us) {
      if (!open_live("again")) reopen_at_us = now + REOPEN_US;
    }
    if (now - last_tick_us >= SECOND_US) {
      engine_tick(now);
      last_tick_us = now;
    }
    if (now >= next_counts) {
      log_counts("quarter");
      next_counts = (now / QUARTER_US + 1) * QUARTER_US;
    }
    if (opt.print)
      std::fflush(stdout);
    else
      server_flush();
  }
  engine_flush(now_us());
  if (opt.print) {
    engine_quarter();
    std::fflush(stdout);
  }
  server_flush();
  return 0;
}

// Reading a file for the monitor: only in a session that has sent DEV_INIT
// and DEV_READY (so the file's accesses meet the monitor's blocks) and
// switched the filter on, and only while few records wait, so nothing
// is ever dropped. At the end: flush, send everything, say so, and serve
// on until the monitor leaves.
int run_file(const sigset_t *unblocked) {
  bool file_done = false;
  bool end_said = false;
  while (!stop_requested) {
    bool may_read =
        !file_done && server_streaming() && server_monitor_ready() && delivering &&
        server_backlog() < READ_AHEAD_RECORDS;
    if (may_read) {
      std::string error;
      if (capture_dispatch(FRAMES_PER_PASS, on_frame, nullptr, &error) < 0) {
        if (!error.empty())
          logit(log_handle, "reading %s failed: %s", opt.read_file.c_str(), error.c_str());
        engine_flush(last_frame_us);
        capture_close();
        file_done = true;
      }
      server_flush();
    }
    if (file_done && !end_said && server_backlog() == 0) {
      logit(log_handle, "end of capture: %" PRIu64 " records", engine_statistics()->records);
      log_counts("end of capture");
      end_said = true;
    }
    if (end_said && !server_connected()) break;
    pollfd fds[2];
    int n = server_poll_fds(fds);
    bool more =
        !file_done && server_streaming() && server_monitor_ready() && delivering &&
        server_backlog() < READ_AHEAD_RECORDS;
    if (wait_for(fds, n, more ? 0 : 1000, unblocked) < 0) return 1;
    server_service(fds, n);
  }
  return 0;
}

int print_file() {
  uint8_t version[DEVICE_EVENT_SIZE];
  size_t len = server_version_record(version, KAPTR_VERSION);
  print_record(version, len, nullptr);
  delivering = true;
  for (;;) {
    std::string error;
    int n = capture_dispatch(FRAMES_PER_PASS, on_frame, nullptr, &error);
    if (n < 0) {
      if (!error.empty()) {
        logit(log_handle, "reading %s failed: %s", opt.read_file.c_str(), error.c_str());
        std::fflush(stdout);
        return 1;
      }
      break;
    }
    // No poll here to let a stop signal in: look for one waiting.
    sigset_t pending;
    if (sigpending(&pending) == 0 &&
        (sigismember(&pending, SIGTERM) == 1 || sigismember(&pending, SIGINT) == 1))
      break;
    if (stop_requested) break;
  }
  engine_flush(last_frame_us);
  engine_quarter();
  std::fflush(stdout);
  logit(log_handle, "end of capture: %" PRIu64 " records", engine_statistics()->records);
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  std::string error;
  if (!options_parse(argc, argv, &opt, &error)) {
    std::fprintf(stderr, "kaptr: %s (kaptr --help tells the options)\n", error.c_str());
    return 2;
  }
  if (opt.help) {
    std::fputs(options_usage(), stdout);
    return 0;
  }
  // The log names every workstation and site: not for other accounts,
  // whatever umask the caller had.
  umask(027);
  options_read_registry(&opt);
  open_log();
  logit(log_handle, "%s starting", KAPTR_VERSION);
  for (const std::string &note : opt.notes) logit(log_handle, "%s", note.c_str());

  // Blocked but for ppoll, so a signal ends the wait it arrives in.
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);
  sigset_t stops, unblocked;
  sigemptyset(&stops);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGINT);
  sigprocmask(SIG_BLOCK, &stops, &unblocked);
  sigdelset(&unblocked, SIGTERM);
  sigdelset(&unblocked, SIGINT);

  if (!start_engine() || !open_source()) return 1;
  if (!opt.print && !start_server()) return 1;
  if (!drop_privileges()) return 1;
  if (opt.enforce) logit(log_handle, "enforcing: blocked connections are reset");
  sd_notify(0, "READY=1");

  int rc;
  if (opt.print) {
    // Printing acts as a session that has sent DEV_INIT.
    if (!opt.read_file.empty()) {
      rc = print_file();
    } else {
      uint8_t version[DEVICE_EVENT_SIZE];
      print_record(version, server_version_record(version, KAPTR_VERSION), nullptr);
      delivering = true;
      rc = run_live(&unblocked);
    }
  } else {
    rc = opt.read_file.empty() ? run_live(&unblocked) : run_file(&unblocked);
  }
  sd_notify(0, "STOPPING=1");
  log_counts("exit");
  logit(log_handle, "%s stopped", KAPTR_VERSION);
  server_stop();
  capture_close();
  engine_stop();
  logit_close(&log_handle);
  return rc;
}
