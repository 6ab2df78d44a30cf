// What every vantrel-admin command is handed, and how it reports back.
//
// Exit status: 0 done; 1 the command failed (the store is missing, is not
// a Vantrel store or stayed locked, a row it names is not there, the
// monitor did not take a command); 2 a bad command line, reported in one
// line that names the argument and what it should be, before anything is
// opened or written.
#pragma once
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "output.h"

constexpr int EXIT_DONE = 0;
constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;

struct admin_command;

// One command as the command line gave it.
struct admin_call {
  const admin_command *command = nullptr;
  std::vector<std::string_view> args;                   // after the command's words
  std::map<std::string, std::string_view> options;       // name without dashes -> value
  std::string store_path;  // --store; empty: $VANTREL_STORE, else the registry's store
  out_format format = out_format::table;
  bool format_given = false;
};

struct admin_command {
  const char *group;  // "user"; the whole name for one-word commands ("get")
  const char *name;   // "add"; null for one-word commands
  const char *args;   // for the usage text: "NAME"
  const char *help;
  int min_args;
  int max_args;                  // -1: any number
  const char *const *options;    // the options it takes besides --store, --format, --help
  int (*run)(admin_call &call);
};

// "user add", or "get".
std::string command_title(const admin_command &c);

// The one line of a bad command line; returns EXIT_USAGE.
int usage_error(const admin_call &call, const std::string &text);
// The one line of a failure; returns EXIT_FAILED.
int failure(const admin_call &call, const std::string &text);
// A line for the operator on standard output: what was done, or a note
// on when it takes effect. Control characters in it are escaped.
void note(const admin_call &call, const std::string &text);
void say(const std::string &text);

// The value of an option, or null when it was not given.
const std::string_view *option(const admin_call &call, const char *name);

// The command groups (one file each).
int cmd_init_db(admin_call &call);
int cmd_user_add(admin_call &call);
int cmd_user_password(admin_call &call);
int cmd_user_remove(admin_call &call);
int cmd_user_list(admin_call &call);
int cmd_group_add(admin_call &call);
int cmd_group_remove(admin_call &call);
int cmd_group_list(admin_call &call);
int cmd_local_mask_add(admin_call &call);
int cmd_local_mask_remove(admin_call &call);
int cmd_local_mask_list(admin_call &call);
int cmd_words_add(admin_call &call);
int cmd_words_remove(admin_call &call);
int cmd_words_list(admin_call &call);
int cmd_rule_add(admin_call &call);
int cmd_rule_remove(admin_call &call);
int cmd_rule_list(admin_call &call);
int cmd_todo_add(admin_call &call);
int cmd_todo_remove(admin_call &call);
int cmd_todo_list(admin_call &call);
int cmd_get(admin_call &call);
int cmd_set(admin_call &call);
int cmd_site(admin_call &call);
int cmd_workstation(admin_call &call);
int cmd_host(admin_call &call);
int cmd_host_list(admin_call &call);
int cmd_report(admin_call &call);
