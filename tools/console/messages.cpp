// Command messages from command-line words. Every check a message needs is
// made here, before anything is sent: the monitor takes what arrives
// without telling the console that it made no sense of it.
#include "messages.h"

#include <charconv>
#include <cstring>

#include "base/address_text.h"
#include "base/ip_address.h"
#include "proto/console_records.h"

namespace {

// user_login keeps no more of a name than this.
constexpr size_t USER_NAME_MAX = 67;
constexpr uint8_t CR = 13;

const console_command commands[] = {
    {"watch", "", "print every access the monitor records, as it happens (the default)", 0,
     arg_kind::none, action::watch},
    {"block", "ADDR", "block the site at ADDR", MSG_BLOCK_SITE, arg_kind::address, action::send},
    {"open", "ADDR", "open (unblock) the site at ADDR", MSG_OPEN_SITE, arg_kind::address,
     action::send},
    {"nomon", "ADDR", "stop monitoring the site at ADDR", MSG_NOMON_SITE, arg_kind::address,
     action::send},
    {"noauto", "ADDR", "never block the site at ADDR automatically", MSG_NOAUTO_SITE,
     arg_kind::address, action::send},
    {"auto", "ADDR", "let the site at ADDR be blocked automatically again", MSG_AUTO_ON_SITE,
     arg_kind::address, action::send},
    {"flush-site", "ADDR", "reload the site at ADDR from the database", MSG_FLUSH_SITE,
     arg_kind::address, action::send},
    {"flush-client", "ADDR", "reload the workstation at ADDR from the database",
     MSG_FLUSH_CLIENT, arg_kind::address, action::send},
    {"reload-params", "", "reload the settings (the Parameter table)", MSG_RELOAD_PARAMS,
     arg_kind::none, action::send},
    {"reload-groups", "", "reload the workstation and site groups", MSG_RELOAD_GROUPS,
     arg_kind::none, action::send},
    {"reload-local", "", "reload the local network masks", MSG_RELOAD_LOCAL, arg_kind::none,
     action::send},
    {"add-word", "GROUP WORD", "add WORD to the keyword group GROUP", MSG_ADD_DICWORD,
     arg_kind::group_word, action::send},
    {"del-word", "GROUP WORD", "remove WORD from the keyword group GROUP", MSG_DEL_DICWORD,
     arg_kind::group_word, action::send},
    {"list-groups", "", "list the keyword groups", MSG_RPT_ALL_DICS, arg_kind::none,
     action::query},
    {"list-words", "GROUP", "list the keywords of GROUP", MSG_RPT_SPECDICS, arg_kind::group,
     action::query},
    {"cap-query", "", "ask for the capability code of a password (read from the terminal)",
     MSG_CAP_QUERY, arg_kind::password, action::query},
    {"login", "ADDR USER", "log USER in at the workstation ADDR", MSG_USER_LOGIN,
     arg_kind::login, action::send},
    {"logout", "ADDR", "log out the user of the workstation ADDR", MSG_USER_LOGOUT,
     arg_kind::logout, action::send},
    {"reload-rule", "RULE_ID EVENT_TYPE",
     "reload one rule from the database (EVENT_TYPE 0: look in every list)", MSG_RELOAD_RULE,
     arg_kind::rule, action::send},
};

built_message failure(std::string text) { return {{}, std::move(text)}; }

bool has_line_break(std::string_view s) {
  return s.find_first_of("\r\n") != std::string_view::npos;
}

// A group or a word: the monitor splits "GROUP\nWORD" at runs of newlines,
// and the pipe cuts a message at its first carriage return.
std::string check_field(std::string_view what, std::string_view value) {
  if (value.empty()) return std::string(what) + " is empty";
  if (has_line_break(value)) return std::string(what) + " may not contain a line break";
  return {};
}

bool parse_address(std::string_view text, uint8_t address[4]) {
  return parse_ip_text_n(text.data(), text.size(), address) == 1;
}

std::string bad_address(std::string_view text) {
  const char *slip = ip_address_text_slip(text.data(), text.size());
  return "'" + std::string(text) +
         "' is not a dotted IPv4 address or an IPv6 address (such as 203.0.113.5 or "
         "2001:db8::5)" + (slip ? std::string(": ") + slip : std::string());
}

// The login and logout messages carry four address bytes: an IPv6
// workstation has no form in them.
std::string bad_v4_address(std::string_view text) {
  char stored[IP_ADDRESS_TEXT_SIZE];
  if (store_ip_address_text(text.data(), text.size(), stored))
    return "'" + std::string(text) +
           "' is an IPv6 address; login and logout take a dotted IPv4 address (such as "
           "203.0.113.5)";
  return "'" + std::string(text) + "' is not a dotted IPv4 address (such as 203.0.113.5)";
}

bool parse_int32(std::string_view text, int32_t &out) {
  const char *end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, out);
  return ec == std::errc() && p == end && !text.empty();
}

// The pipe turns the first carriage return after any other byte of the
// text into the text's end; carriage returns at its very start stay. A
// binary field holding the byte 13 would arrive altered.
bool pipe_would_cut(const std::vector<uint8_t> &m) {
  size_t i = 1;
  while (i < m.size() && m[i] == CR) ++i;
  for (; i < m.size(); ++i)
    if (m[i] == CR) return true;
  return false;
}

// Through the queue the monitor reads a text up to its zero byte; over the
// pipe the message's length ends it.
std::vector<uint8_t> text_message(uint8_t type, std::string_view text, route via) {
  std::vector<uint8_t> m;
  m.reserve(text.size() + 2);
  m.push_back(type);
  m.insert(m.end(), text.begin(), text.end());
  if (via == route::queue) m.push_back(0);
  return m;
}

built_message build_text(const console_command &c, std::span<const std::string_view> args,
                         route via) {
  std::string text;
  switch (c.kind) {
    case arg_kind::address: {
      // The store holds addresses as format_ip_address writes them:
      // "010.0.0.1" or "2001:DB8::5" would name no row.
      char stored[IP_ADDRESS_TEXT_SIZE];
      if (!store_ip_address_text(args[0].data(), args[0].size(), stored))
        return failure(bad_address(args[0]));
      text = stored;
      break;
    }
    case arg_kind::group:
      if (auto e = check_field("the group name", args[0]); !e.empty()) return failure(e);
      text = args[0];
      break;
    case arg_kind::group_word:
      if (auto e = check_field("the group name", args[0]); !e.empty()) return failure(e);
      if (auto e = check_field("the word", args[1]); !e.empty()) return failure(e);
      text = std::string(args[0]) + "\n" + std::string(args[1]);
      break;
    case arg_kind::password:
      if (args[0].empty()) return failure("the password is empty");
      if (has_line_break(args[0])) return failure("the password may not contain a line break");
      text = args[0];
      break;
    default:
      break;
  }
  return {text_message(c.type, text, via), {}};
}

built_message build_binary(const console_command &c, std::span<const std::string_view> args) {
  uint8_t m[QUEUE_MESSAGE_SIZE];
  size_t n = 0;
  uint8_t address[4];
  if (c.kind == arg_kind::login || c.kind == arg_kind::logout) {
    if (!parse_address(args[0], address)) return failure(bad_v4_address(args[0]));
  }
  if (c.kind == arg_kind::login) {
    const std::string_view user = args[1];
    if (auto e = check_field("the user name", user); !e.empty()) return failure(e);
    if (user.size() > USER_NAME_MAX)
      return failure("the user name is longer than " + std::to_string(USER_NAME_MAX) +
                     " characters");
    n = encode_user_login(m, sizeof m, address, std::string(user).c_str());
  } else if (c.kind == arg_kind::logout) {
    n = encode_user_logout(m, sizeof m, address);
  } else {
    int32_t rule_id = 0;
    int32_t event_type = 0;
    if (!parse_int32(args[0], rule_id))
      return failure("RULE_ID '" + std::string(args[0]) + "' is not a whole number");
    if (!parse_int32(args[1], event_type))
      return failure("EVENT_TYPE '" + std::string(args[1]) + "' is not a whole number");
    n = encode_reload_rule(m, sizeof m, rule_id, event_type);
  }
  if (n == 0) return failure("the message does not fit");
  return {std::vector<uint8_t>(m, m + n), {}};
}

bool is_binary(arg_kind kind) {
  return kind == arg_kind::login || kind == arg_kind::logout || kind == arg_kind::rule;
}

}  // namespace

std::span<const console_command> console_commands() { return commands; }

const console_command *find_command(std::string_view name) {
  for (const console_command &c : commands)
    if (c.name == name) return &c;
  return nullptr;
}

size_t argument_count(arg_kind kind) {
  switch (kind) {
    case arg_kind::address:
    case arg_kind::group:
    case arg_kind::logout:
      return 1;
    case arg_kind::group_word:
    case arg_kind::login:
    case arg_kind::rule:
      return 2;
    default:
      return 0;
  }
}

built_message build_message(const console_command &c, std::span<const std::string_view> args,
                            route via) {
  built_message b = is_binary(c.kind) ? build_binary(c, args) : build_text(c, args, via);
  if (!b.error.empty()) return b;
  const size_t limit = via == route::pipe ? CONSOLE_IN_SIZE : QUEUE_MESSAGE_SIZE;
  if (b.bytes.size() > limit)
    return failure("the message is " + std::to_string(b.bytes.size()) + " bytes long; " +
                   (via == route::pipe ? "the console pipe takes " : "the command queue takes ") +
                   std::to_string(limit) + " at most");
  if (via == route::pipe && pipe_would_cut(b.bytes))
    return failure("the message holds the byte 13, which the console pipe would cut; send it "
                   "with --queue");
  return b;
}
