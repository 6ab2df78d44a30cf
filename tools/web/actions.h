// The policy actions of the pages: block, open or stop monitoring a site,
// restrict or open a workstation. Sites change through the console's
// commands on the command queue; a workstation's restriction lives in its
// row, so vantrel-admin writes it and sends the monitor the reload.
#pragma once
#include <string>
#include <string_view>

enum action_target { TARGET_SITE, TARGET_WORKSTATION };

struct web_action {
  std::string_view name;   // as a form sends it: "site-block"
  std::string_view label;  // the button
  action_target target;
  std::string_view command;  // the console's command, or the admin tool's verb
  bool through_admin;
};

// Null for an unknown name.
const web_action *find_action(std::string_view name);

enum action_outcome {
  ACTION_TAKEN = 0,   // the monitor read the command
  ACTION_QUEUED = 1,  // it waits in the queue: the monitor has not read it
  ACTION_FAILED = 2,  // nothing was sent; *message says why
};

// Sends the action for the dotted address; *message is worded for the
// operator. store is the store this program reads (a file's path or a
// postgresql:// URI): vantrel-admin is handed it, so that it edits the same
// one (a URI in its environment, never on its command line).
int run_action(const web_action &a, const std::string &address, const std::string &store,
               const std::string &admin_program, std::string *message);
