// What the driver is told to do: its command line, then the registry key
// SYSTEM\CurrentControlSet\Services\KAPTR\Parameters for whatever the
// command line left open. The command line wins.
#pragma once
#include <string>
#include <vector>

struct kaptr_options {
  std::string read_file;    // --read: a capture file instead of an interface
  std::string interface;    // --interface, else the registry's "Bind"
  bool enforce = false;     // --enforce, else "Enforce"="1": reset blocked connections
  bool print = false;       // --print: records as text lines on stdout, no socket
  bool hosts = false;       // --hosts: --print writes the host records too
  bool foreground = false;  // --foreground: the log shows on stderr too
  bool help = false;
  std::string socket_path;  // --socket, else runtime_dir()/KAPTR
  std::string user;         // --user; empty: "kaptr" when that account exists
  // "DeviceAccounts": who may connect (users and @groups, comma separated);
  // unset: root and the driver's own account.
  std::string accounts;
  bool accounts_set = false;
  std::string log_dir;  // the registry's "Path" (with a trailing '/'), or empty
  // "HoldBytes", "HoldSeconds": how much of a connection's stream waits
  // beyond a hole, and how long, before the hole is given up; 0: the
  // engine's defaults.
  unsigned long hold_bytes = 0;
  unsigned long hold_seconds = 0;
  unsigned long half_open_seconds = 0;  // "HalfOpenSeconds": a SYN's entry without data
  // Things worth a log line once the log is open (a Bind of another form).
  std::vector<std::string> notes;
};

// Reads the command line. 1 read; 0 a mistake, described in *error.
int options_parse(int argc, char **argv, kaptr_options *options, std::string *error);
// Fills in from the registry what the command line did not set. A missing
// key or value is not an error; there is nothing to fail.
void options_read_registry(kaptr_options *options);
// The --help text.
const char *options_usage();
