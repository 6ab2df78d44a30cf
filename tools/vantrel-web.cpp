// vantrel-web: the store's reports, a live view of the accesses being
// recorded and the site and workstation policy, in the browser.
//
//   vantrel-web [--listen ADDR:PORT] [--store PATH|URI] ...
//
// It listens on 127.0.0.1:8040 unless told otherwise, reads the store (an
// SQLite file or a PostgreSQL database) read-only, and sends policy
// changes to the running monitor as the console's commands through the
// command queue KWMONCMDQ.
//
// Exit status: 0 stopped by SIGTERM or SIGINT, 1 it could not start
// (message on stderr), 2 a bad command line.
#include <libgen.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "platform/paths.h"
#include "web/front.h"
#include "web/options.h"
#include "web/server.h"
#include "web/store_read.h"
#include "web/throttle.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
// How long libpq tries to reach a PostgreSQL server before a page says it
// cannot, unless the URI (connect_timeout) or the environment says.
const char *const kConnectTimeoutS = "10";
// The environment's store, before the registry's: how a service unit or a
// script hands over a URI without its password in the process list (the
// same variable vantrel-admin reads).
const char *const kStoreVariable = "VANTREL_STORE";

std::string admin_beside_us() {
  char self[4096];
  if (!program_file_path(self, sizeof self)) return "vantrel-admin";
  return std::string(dirname(self)) + "/vantrel-admin";
}

}  // namespace

int main(int argc, char **argv) {
  web_options o;
  std::string error;
  if (parse_web_options(argc, argv, &o, &error) != 0) {
    std::fprintf(stderr,
                 "vantrel-web: %s\nusage: vantrel-web [--listen ADDR:PORT] [--store PATH|URI] "
                 "(--help tells more)\n",
                 error.c_str());
    return kExitUsage;
  }
  if (o.help) {
    print_web_usage();
    return kExitOk;
  }
  if (o.store.empty())
    if (const char *env = std::getenv(kStoreVariable); env && *env) o.store = env;
  if (o.store.empty() && !registry_store(&o.store, &error)) {
    std::fprintf(stderr, "vantrel-web: %s\n", error.c_str());
    return kExitFailed;
  }
  // Set before any thread runs: a server that does not answer costs a
  // page the connect time-out, not the system's minutes.
  setenv("PGCONNECT_TIMEOUT", kConnectTimeoutS, 0);

  web_config config;
  config.store = o.store;
  config.busy_ms = o.busy_ms;
  config.admin_program = o.admin_program.empty() ? admin_beside_us() : o.admin_program;
  throttle_configure(o.signin_tries, o.signin_wait_s);

  // The signals are taken by one thread of their own, which stops the
  // server; every other thread has them blocked. A browser that goes away
  // mid-answer must not end the program.
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);
  signal(SIGPIPE, SIG_IGN);

  // The front reads every request under its limits before a server
  // thread sees it (tools/web/front.h).
  web_front svr;
  web_server_setup(svr, config);
  // An IPv6 host in brackets, as a URL writes it.
  const std::string host =
      o.host.find(':') == std::string::npos ? o.host : "[" + o.host + "]";
  if (!svr.open_listener(o.host, o.port)) {
    std::fprintf(stderr, "vantrel-web: cannot listen on %s:%d: %s\n", host.c_str(), o.port,
                 std::strerror(errno));
    return kExitFailed;
  }
  // A store that cannot be read now is said once, in one line; the pages
  // say it again while it lasts, and read it as soon as it can be.
  std::string problem;
  if (!store_check(config.store, config.busy_ms, &problem))
    std::fprintf(stderr, "vantrel-web: %s\n", problem.c_str());
  std::thread stopper([&svr, stops] {
    int sig = 0;
    sigwait(&stops, &sig);
    svr.halt();
  });
  std::printf("vantrel-web: serving http://%s:%d/ from the store %s\n", host.c_str(), o.port,
              store_name(config.store).c_str());
  std::fflush(stdout);
  const bool ok = svr.serve();
  if (!ok) {
    // The stopper waits for a signal that will not come now.
    pthread_kill(stopper.native_handle(), SIGTERM);
  }
  stopper.join();
  return ok ? kExitOk : kExitFailed;
}
