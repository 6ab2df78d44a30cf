// Dropping root with libcap-ng.
#include "serve/privileges.h"

#include <cap-ng.h>
#include <linux/capability.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

int privileges_drop(const char *user, bool required, bool keep_net_raw, std::string *report) {
  if (geteuid() != 0) {
    *report = "running as uid " + std::to_string(geteuid()) + " (not root: nothing to drop)";
    return 1;
  }
  errno = 0;
  passwd *pw = getpwnam(user);
  if (!pw) {
    std::string why = errno ? strerror(errno) : "no such account";
    if (required) {
      *report = "cannot run as " + std::string(user) + ": " + why;
      return 0;
    }
    // Live, root keeps every capability while it reads what hosts send:
    // only an explicit --user root may run so.
    if (keep_net_raw) {
      *report = "no account " + std::string(user) +
                " to run as: make it (useradd --system --no-create-home kaptr), or give "
                "--user NAME, or --user root to capture as root on purpose";
      return 0;
    }
    *report = "no account " + std::string(user) + ": staying root";
    return 1;
  }
  if (pw->pw_uid == 0) {
    *report = "account " + std::string(user) + " is root: nothing to drop";
    return 1;
  }
  uid_t uid = pw->pw_uid;
  gid_t gid = pw->pw_gid;

  // Clearing the bounding set takes CAP_SETPCAP, which a service's own
  // bounding set may already have taken away (it is then small already).
  bool may_bound =
      capng_get_caps_process() == 0 && capng_have_capability(CAPNG_EFFECTIVE, CAP_SETPCAP);
  capng_clear(CAPNG_SELECT_BOTH);
  if (keep_net_raw)
    capng_update(CAPNG_ADD, static_cast<capng_type_t>(CAPNG_EFFECTIVE | CAPNG_PERMITTED),
                 CAP_NET_RAW);
  int flags = CAPNG_DROP_SUPP_GRP | (may_bound ? CAPNG_CLEAR_BOUNDING : 0);
  int rc = capng_change_id(static_cast<int>(uid), static_cast<int>(gid),
                           static_cast<capng_flags_t>(flags));
  if (rc < 0) {
    *report = "cannot run as " + std::string(user) + ": capng_change_id failed (" +
              std::to_string(rc) + ")";
    return 0;
  }
  *report = "running as " + std::string(user) + " (uid " + std::to_string(uid) + ")" +
            (keep_net_raw ? " with CAP_NET_RAW only" : " without capabilities");
  return 1;
}
