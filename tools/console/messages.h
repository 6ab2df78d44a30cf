// The console's commands: their names on the command line, what they take,
// and the command message each one becomes.
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// What follows the command name on the command line.
enum class arg_kind {
  none,        // nothing
  address,     // ADDR, a dotted IPv4 or an IPv6 address, sent as the store's text
  group,       // GROUP
  group_word,  // GROUP WORD, sent as "GROUP\nWORD"
  password,    // nothing: the password is read from the terminal or stdin
  login,       // ADDR USER (binary; IPv4 only)
  logout,      // ADDR (binary; IPv4 only)
  rule,        // RULE_ID EVENT_TYPE (binary)
};

enum class action {
  watch,  // prints the real-time records
  send,   // one message, no reply
  query,  // one message, one reply; the monitor answers only over the pipe
};

enum class route { pipe, queue };

struct console_command {
  std::string_view name;
  std::string_view args;  // for the usage text
  std::string_view help;
  uint8_t type;
  arg_kind kind;
  action act;
};

std::span<const console_command> console_commands();
// Null when there is no such command.
const console_command *find_command(std::string_view name);
// How many words follow the name on the command line.
size_t argument_count(arg_kind kind);

// One message ready to go, or the reason it cannot be built.
struct built_message {
  std::vector<uint8_t> bytes;
  std::string error;  // empty when bytes is good
};

// Checks the arguments and builds the message for the route. For a
// password command, args holds the one password.
built_message build_message(const console_command &command,
                            std::span<const std::string_view> args, route via);
