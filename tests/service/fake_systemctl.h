// A stand-in for systemctl: a small shell script in a test's folder that logs
// every call's arguments and keeps one unit's ActiveState in a file, so that
// install, remove and the service manager calls run without the real
// systemd. Point the monitor at it with env().
#pragma once
#include <filesystem>
#include <string>

#include "support/temp_install.h"

struct fake_systemctl {
  std::string dir;   // its state files
  std::string path;  // the script

  explicit fake_systemctl(const temp_install &inst) : dir(inst.root + "/fake"), path(dir + "/systemctl") {
    std::filesystem::create_directories(dir);
    // LoadState follows the unit file in the unit folder; "stop" moves the
    // state to the contents of stop-to; a deactivating unit answers
    // "deactivating" as many more times as `left` says, then turns inactive;
    // the file fail-<command> makes that command fail.
    write_whole_file(path,
                     "#!/bin/sh\n"
                     "d='" + dir + "'\n"
                     "u='" + inst.unit_dir + "'\n"
                     "printf '%s\\n' \"$*\" >> \"$d/calls\"\n"
                     "[ -f \"$d/fail-$1\" ] && exit 1\n"
                     "case \"$1\" in\n"
                     "daemon-reload) exit 0 ;;\n"
                     "start) echo active > \"$d/state\"; exit 0 ;;\n"
                     "stop) cat \"$d/stop-to\" > \"$d/state\"; exit 0 ;;\n"
                     "show)\n"
                     "  case \"$3\" in\n"
                     "  LoadState)\n"
                     "    if [ -f \"$u/$4\" ]; then echo LoadState=loaded;"
                     " else echo LoadState=not-found; fi ;;\n"
                     "  ActiveState)\n"
                     "    st=$(cat \"$d/state\")\n"
                     "    if [ \"$st\" = deactivating ]; then\n"
                     "      n=$(cat \"$d/left\")\n"
                     "      if [ \"$n\" -gt 0 ]; then echo $((n - 1)) > \"$d/left\";\n"
                     "      else st=inactive; echo inactive > \"$d/state\"; fi\n"
                     "    fi\n"
                     "    echo \"ActiveState=$st\" ;;\n"
                     "  *) echo \"$3=\" ;;\n"
                     "  esac\n"
                     "  exit 0 ;;\n"
                     "esac\n"
                     "exit 1\n",
                     true);
    set_state("inactive");
    set_stop("deactivating", 0);
  }

  void set_state(const std::string &active_state) const {
    write_whole_file(dir + "/state", active_state + "\n");
  }
  // What a stop does: the state it moves to, and for "deactivating" how many
  // more queries see it before the unit is inactive.
  void set_stop(const std::string &to, int deactivating_queries) const {
    write_whole_file(dir + "/stop-to", to + "\n");
    write_whole_file(dir + "/left", std::to_string(deactivating_queries) + "\n");
  }
  void fail(const std::string &command) const { write_whole_file(dir + "/fail-" + command, ""); }

  std::string calls() const { return read_whole_file(dir + "/calls"); }
  std::string state() const {
    std::string s = read_whole_file(dir + "/state");
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
  std::string env() const { return "VANTREL_SYSTEMCTL=" + path; }
};
