// vantrel-admin: the operator's tool for everything a Vantrel Monitor
// store holds (users, group and local masks, keyword groups, rules and
// their to-dos, settings), for the site and workstation policy of the
// running monitor, and for the reports of what it recorded.
//
//   vantrel-admin [--store PATH|URI] [--format table|csv|json] COMMAND [ARGUMENTS] [OPTIONS]
//
// The store is an SQLite file or a PostgreSQL database (a postgresql://
// URI): the one --store names, else $VANTREL_STORE, else the registry's
// "Store", else its "Path" + KWData.mdb. Exit status: 0 done, 1 the
// command failed (one line on stderr), 2 a bad command line (one line
// naming the argument; nothing was done).
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "admin/admin.h"

namespace {

const char *const NONE[] = {nullptr};
const char *const USER_ADD[] = {"capability", "setup-type", nullptr};
const char *const GROUP_ADD[] = {"id", "type", "control", nullptr};
const char *const GROUP_REMOVE[] = {"id", "type", nullptr};
const char *const LOCAL_ADD[] = {"type", nullptr};
const char *const RULE_ADD[] = {"event-type", "user-id", "obj-type", "obj-id", "freq",
                                "thresh",     "fired",   "trans",    "sum",    "sos",
                                "descript",   "date-int", "time-int", nullptr};
const char *const REPORT[] = {"from", "to", "top", "site", "workstation", "user", nullptr};

const admin_command COMMANDS[] = {
    {"init-db", nullptr, "PATH|URI",
     "make a new, empty store from the built-in schema: a new file, or the tables of an empty "
     "PostgreSQL database",
     1, 1, NONE, cmd_init_db},
    {"user", "add", "NAME [--capability N] [--setup-type N]",
     "add a user; the password is read from the terminal or standard input", 1, 1, USER_ADD,
     cmd_user_add},
    {"user", "password", "NAME", "set a user's password (read as for user add)", 1, 1, NONE,
     cmd_user_password},
    {"user", "remove", "NAME", "remove a user", 1, 1, NONE, cmd_user_remove},
    {"user", "list", "", "list the users (never their passwords)", 0, 0, NONE, cmd_user_list},
    {"group", "add", "MASK --id N --type workstation|site [--control 1-4]",
     "add a group mask: new workstations or sites it matches join group N; a workstation mask "
     "with --control also sets their control group",
     1, 1, GROUP_ADD, cmd_group_add},
    {"group", "remove", "MASK [--type workstation|site] [--id N]", "remove a group mask", 1, 1,
     GROUP_REMOVE, cmd_group_remove},
    {"group", "list", "", "list the group masks", 0, 0, NONE, cmd_group_list},
    {"local-mask", "add", "MASK [--type N]", "add a mask of the local network", 1, 1, LOCAL_ADD,
     cmd_local_mask_add},
    {"local-mask", "remove", "MASK", "remove a mask of the local network", 1, 1, NONE,
     cmd_local_mask_remove},
    {"local-mask", "list", "", "list the masks of the local network", 0, 0, NONE,
     cmd_local_mask_list},
    {"words", "add", "GROUP WORD...", "add words to a keyword group", 2, -1, NONE, cmd_words_add},
    {"words", "remove", "GROUP WORD", "remove a word from a keyword group", 2, 2, NONE,
     cmd_words_remove},
    {"words", "list", "[GROUP]", "list the keywords, of every group or of one", 0, 1, NONE,
     cmd_words_list},
    {"rule", "add",
     "--event-type T [--user-id N] [--obj-type T] [--obj-id N] [--freq N] [--thresh N] "
     "[--fired N] [--trans X] [--sum X] [--sos X] [--descript TEXT] [--date-int DATE] "
     "[--time-int HHMMSS]",
     "add a rule, each RULES column by name", 0, 0, RULE_ADD, cmd_rule_add},
    {"rule", "remove", "ID", "remove a rule and its to-dos", 1, 1, NONE, cmd_rule_remove},
    {"rule", "list", "", "list the rules", 0, 0, NONE, cmd_rule_list},
    {"todo", "add", "RULE FUNCTION [OBJ]",
     "add a to-do to a rule (FUNCTION 1 sends an e-mail request about OBJ)", 2, 3, NONE,
     cmd_todo_add},
    {"todo", "remove", "ID", "remove a to-do", 1, 1, NONE, cmd_todo_remove},
    {"todo", "list", "", "list the to-dos", 0, 0, NONE, cmd_todo_list},
    {"get", nullptr, "[NAME]", "show one setting's value, or every setting", 0, 1, NONE, cmd_get},
    {"set", nullptr, "NAME VALUE", "set a setting (numbers are checked)", 2, 2, NONE, cmd_set},
    {"site", "block", "ADDRESS", "block a site (through the running monitor)", 1, 1, NONE,
     cmd_site},
    {"site", "open", "ADDRESS", "open a blocked site (through the running monitor)", 1, 1, NONE,
     cmd_site},
    {"site", "nomon", "ADDRESS", "stop recording a site's accesses (through the running monitor)",
     1, 1, NONE, cmd_site},
    {"site", "monitor", "ADDRESS", "record a site's accesses again (through the running monitor)",
     1, 1, NONE, cmd_site},
    {"workstation", "restrict", "ADDRESS", "restrict a workstation (through the running monitor)",
     1, 1, NONE, cmd_workstation},
    {"workstation", "open", "ADDRESS", "lift a workstation's restriction (through the running "
     "monitor)", 1, 1, NONE, cmd_workstation},
    {"host", "block", "PATTERN",
     "block a host name, or *.NAME for every name under NAME (through the running monitor)", 1,
     1, NONE, cmd_host},
    {"host", "open", "PATTERN", "lift a host name's block (through the running monitor)", 1, 1,
     NONE, cmd_host},
    {"host", "list", "", "list the host names blocked by name", 0, 0, NONE, cmd_host_list},
    {"report", nullptr,
     "sites|workstations|users|pages|blocked|days|hours|hosts [--from DATE] [--to DATE] [--top N] "
     "[--site ADDRESS] [--workstation ADDRESS] [--user NAME]",
     "accesses counted by site, workstation, user, page, blocked pair, day, hour or host name", 1, 1, REPORT,
     cmd_report},
};

// Options are matched without their dashes and letter case, so that
// --event-type, --EventType and --eventtype name the same RULES column.
std::string option_key(std::string_view name) {
  std::string key;
  for (char c : name)
    if (c != '-' && c != '_') key += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return key;
}

bool looks_like_number(std::string_view s) {
  return s.size() > 1 && s[0] == '-' && ((s[1] >= '0' && s[1] <= '9') || s[1] == '.');
}

std::string usage_line(const admin_command &c) {
  std::string line = "vantrel-admin " + command_title(c);
  if (*c.args) line += std::string(" ") + c.args;
  return line;
}

void print_help(FILE *to, std::string_view group) {
  if (group.empty())
    std::fprintf(to,
                 "usage: vantrel-admin [--store PATH|URI] [--format table|csv|json] COMMAND "
                 "[ARGUMENTS]\n\n"
                 "The operator's tool for a Vantrel Monitor store and its running monitor.\n\n"
                 "commands:\n");
  for (const admin_command &c : COMMANDS) {
    if (!group.empty() && group != c.group) continue;
    std::fprintf(to, "  %s\n      %s\n", usage_line(c).c_str() + std::strlen("vantrel-admin "),
                 c.help);
  }
  if (!group.empty()) return;
  std::fprintf(
      to,
      "\noptions of every command:\n"
      "  --store PATH    the store: an SQLite file, or a PostgreSQL database as a\n"
      "  --store URI     postgresql:// URI (default: $VANTREL_STORE, else the\n"
      "                  registry's \"Store\", else its \"Path\" + KWData.mdb)\n"
      "  --format F      lists and reports as table (default), csv or json%s\n"
      "  -h, --help      this text; after a command, that command's\n\n"
      "A password in a URI on the command line is visible to every user of the\n"
      "machine: keep it in ~/.pgpass (or the file PGPASSFILE names), or pass\n"
      "the URI in VANTREL_STORE. Messages show a URI without its password.\n\n"
      "ADDRESS is a dotted IPv4 address or an IPv6 address (203.0.113.5, 2001:db8::5);\n"
      "MASK is 15 characters, three digits or X an octet (198.051.100.XXX), and\n"
      "matches IPv4 addresses only; DATE is YYYY-MM-DD. Passwords are read from the\n"
      "terminal without echo, or one line of standard input.\n"
      "Exit status: 0 done, 1 failed, 2 a bad command line.\n",
      json_built_in() ? "" : " (json is not built in)");
}

struct parsed_line {
  admin_call call;
  bool help = false;
  std::string_view help_group;
  std::string error;  // a bad line
};

const admin_command *find(std::string_view group, std::string_view name, bool *group_known) {
  *group_known = false;
  for (const admin_command &c : COMMANDS) {
    if (group != c.group) continue;
    *group_known = true;
    if (!c.name || name == c.name) return &c;
  }
  return nullptr;
}

bool allowed(const admin_command &c, const std::string &key) {
  for (const char *const *o = c.options; *o; ++o)
    if (option_key(*o) == key) return true;
  return false;
}

// Options may stand anywhere; "--" ends them, for a word that starts with
// a dash. An option's value is the next word, or follows '='.
parsed_line parse(int argc, char **argv) {
  parsed_line p;
  std::vector<std::string_view> words;
  std::vector<std::pair<std::string_view, std::string_view>> options;
  bool only_words = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (only_words || a.size() < 2 || a[0] != '-' || looks_like_number(a)) {
      words.push_back(a);
      continue;
    }
    if (a == "--") {
      only_words = true;
      continue;
    }
    if (a == "-h" || a == "--help") {
      p.help = true;
      continue;
    }
    std::string_view name = a.substr(a[1] == '-' ? 2 : 1), value;
    const size_t eq = name.find('=');
    if (eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    } else if (i + 1 < argc) {
      value = argv[++i];
    } else {
      p.error = std::string(a) + " needs a value";
      return p;
    }
    options.emplace_back(name, value);
  }

  if (words.empty()) {
    if (!p.help) p.error = "no command given";
    return p;
  }
  bool group_known = false;
  const admin_command *c = find(words[0], words.size() > 1 ? words[1] : "", &group_known);
  if (!c) {
    if (!group_known) {
      p.error = "unknown command '" + std::string(words[0]) + "'";
    } else if (p.help && words.size() == 1) {
      p.help_group = words[0];
    } else {
      p.error = std::string(words[0]) + (words.size() > 1 ? " has no command '" +
                                                                std::string(words[1]) + "'"
                                                          : " needs a command");
      p.help_group = words[0];
    }
    return p;
  }
  p.call.command = c;
  p.call.args.assign(words.begin() + (c->name ? 2 : 1), words.end());
  if (p.help) return p;

  for (const auto &[name, value] : options) {
    const std::string key = option_key(name);
    if (key == "store") {
      if (!p.call.store_path.empty()) {
        p.error = "--store is given twice";
        return p;
      }
      if (value.empty()) {
        p.error = "--store needs a path";
        return p;
      }
      p.call.store_path = std::string(value);
    } else if (key == "format") {
      if (p.call.format_given) {
        p.error = "--format is given twice";
        return p;
      }
      if (!parse_format(value, &p.call.format)) {
        p.error = "--format '" + std::string(value) + "' is none of table, csv, json";
        return p;
      }
      if (p.call.format == out_format::json && !json_built_in()) {
        p.error = "--format json is not built into this vantrel-admin (it was built without "
                  "nlohmann-json)";
        return p;
      }
      p.call.format_given = true;
    } else if (!allowed(*c, key)) {
      p.error = "--" + std::string(name) + " is not an option of " + command_title(*c);
      return p;
    } else if (!p.call.options.emplace(key, value).second) {
      p.error = "--" + std::string(name) + " is given twice";
      return p;
    }
  }
  const int n = static_cast<int>(p.call.args.size());
  if (n < c->min_args || (c->max_args >= 0 && n > c->max_args)) {
    p.error = c->max_args == 0 ? std::string("takes no arguments") : std::string("takes ") + c->args;
  }
  return p;
}

}  // namespace

std::string command_title(const admin_command &c) {
  return c.name ? std::string(c.group) + " " + c.name : std::string(c.group);
}

// Every message is one line: an argument that holds a line break or
// another control character is echoed with it escaped.
int usage_error(const admin_call &call, const std::string &text) {
  if (call.command)
    std::fprintf(stderr, "vantrel-admin: %s: %s (usage: %s)\n", command_title(*call.command).c_str(),
                 for_terminal(text).c_str(), usage_line(*call.command).c_str());
  else
    std::fprintf(stderr, "vantrel-admin: %s (usage: vantrel-admin [--store PATH|URI] COMMAND ...; "
                         "--help lists the commands)\n",
                 for_terminal(text).c_str());
  return EXIT_USAGE;
}

int failure(const admin_call &call, const std::string &text) {
  if (call.command)
    std::fprintf(stderr, "vantrel-admin: %s: %s\n", command_title(*call.command).c_str(),
                 for_terminal(text).c_str());
  else
    std::fprintf(stderr, "vantrel-admin: %s\n", for_terminal(text).c_str());
  return EXIT_FAILED;
}

void say(const std::string &text) {
  std::printf("%s\n", for_terminal(text).c_str());
  std::fflush(stdout);
}

void note(const admin_call &, const std::string &text) { say(text); }

const std::string_view *option(const admin_call &call, const char *name) {
  auto it = call.options.find(option_key(name));
  return it == call.options.end() ? nullptr : &it->second;
}

int main(int argc, char **argv) {
  parsed_line p = parse(argc, argv);
  if (!p.error.empty()) {
    // A group's own usage when the group was named.
    if (!p.call.command && !p.help_group.empty()) {
      std::fprintf(stderr, "vantrel-admin: %s (usage: vantrel-admin %.*s COMMAND; vantrel-admin "
                           "%.*s --help lists them)\n",
                   p.error.c_str(), static_cast<int>(p.help_group.size()), p.help_group.data(),
                   static_cast<int>(p.help_group.size()), p.help_group.data());
      return EXIT_USAGE;
    }
    return usage_error(p.call, p.error);
  }
  if (p.help) {
    if (p.call.command) {
      std::printf("usage: %s\n    %s\n", usage_line(*p.call.command).c_str(),
                  p.call.command->help);
      std::printf(
          "options of every command: --store PATH|URI, --format table|csv|json, --help\n");
    } else {
      print_help(stdout, p.help_group);
    }
    return EXIT_DONE;
  }
  return p.call.command->run(p.call);
}
