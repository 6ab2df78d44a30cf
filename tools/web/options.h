// The command line of vantrel-web.
#pragma once
#include <string>

struct web_options {
  std::string host = "127.0.0.1";
  int port = 8040;
  std::string store;          // a file or a postgresql:// URI; empty: $VANTREL_STORE,
                              // else the registry's Store, else its Path + KWData.mdb
  int signin_wait_s = 60;     // how long an address waits after too many failed sign-ins
  int signin_tries = 5;       // failed sign-ins before that wait
  int busy_ms = 1500;         // how long a statement waits for a locked store
  std::string admin_program;  // vantrel-admin, for edits the command queue cannot carry
  bool help = false;
};

// 0 parsed; 2 a bad command line, with the reason in *error.
int parse_web_options(int argc, char **argv, web_options *out, std::string *error);

// The store the registry names, as the monitor finds it: its "Store"
// value (a postgresql:// URI) when there, else its "Path" value (the
// installation folder, ending with a slash) followed by KWData.mdb. 0 when
// the registry names none, or a "Store" that is no URI, with the reason
// in *error (which never quotes the value: it may hold a password).
int registry_store(std::string *out, std::string *error);

void print_web_usage();
