// Command messages from the console pipe (from_pipe 1) and the command
// queue (0). One dispatcher serves both; only the pipe gets replies, so the
// three queries act only on messages from the pipe. The waits are plain
// sleeps, as the edits they follow must settle before the flush reads back.
#include "console/commands.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "base/ip_address.h"
#include "base/logs.h"
#include "console/console.h"
#include "platform/timing.h"
#include "proto/console_records.h"
#include "rules/events.h"
#include "store/store.h"
#include "tracking/host_blocks.h"
#include "tracking/masks.h"
#include "tracking/policy.h"
#include "tracking/sessions.h"

namespace {

constexpr int FLUSH_WAIT_MS = 200;
constexpr int RELOAD_WAIT_MS = 500;
constexpr size_t USER_NAME_SIZE = 68;
// Bytes of a message a binary decoder may look at: every buffer handed in
// (the pipe's and the queue's) has at least this many.
constexpr size_t BINARY_MESSAGE_SIZE = CONSOLE_IN_SIZE;

// The two newline-separated fields of a text; runs of newlines are one
// separator and leading ones are skipped. An empty view when absent.
struct two_fields {
  std::string_view first, second;
};
two_fields split_fields(const char *text) {
  std::string_view s(text);
  two_fields out;
  auto next = [&s]() {
    size_t start = s.find_first_not_of('\n');
    if (start == std::string_view::npos) {
      s = {};
      return std::string_view();
    }
    s.remove_prefix(start);
    size_t end = s.find('\n');
    std::string_view field = s.substr(0, end);
    s.remove_prefix(end == std::string_view::npos ? s.size() : end);
    return field;
  };
  out.first = next();
  out.second = next();
  return out;
}

void reply_groups() {
  char *out = console_reply_buffer();
  if (!out) return;
  std::snprintf(out, CONSOLE_OUT_SIZE, "%c\n", MSG_RPT_ALL_DICS);
  size_t used = std::strlen(out);
  if (!read_dictionaries_db(out + used, CONSOLE_OUT_SIZE - used)) return;
  if (!console_write_reply()) vprint("Get list of dictionaries Write failed\n.");
  vprint("MSG_RPT_ALL_DICS :\n%s\n", out);
}

void reply_words(const std::string &group) {
  char *out = console_reply_buffer();
  if (!out) return;
  std::snprintf(out, CONSOLE_OUT_SIZE, "%c%s\n", MSG_RPT_SPECDICS, group.c_str());
  size_t used = std::strlen(out);
  if (!read_dictionary_list_db(group.c_str(), out + used, CONSOLE_OUT_SIZE - used)) return;
  if (!console_write_reply()) vprint("Get list of words Write failed\n.");
  vprint("MSG_RPT_SPECDICS :\n%s\n", out);
}

// The text is a password: it is bound, and never printed or logged.
void reply_capability(const char *password) {
  int code = read_user_capability(password);
  vprint("MSG_CAP_RESULT = %d\n", code);
  char *out = console_reply_buffer();
  if (!out) return;
  std::snprintf(out, CONSOLE_OUT_SIZE, "%c%d", MSG_CAP_RESULT, code);
  if (!console_write_reply()) vprint("Get user capabilities failed\n.");
}

// The address a site or workstation command names: an IPv6 text may be
// written in many ways, and the rows hold RFC 5952's; every other text
// (dotted IPv4 above all) goes on as it came.
const char *address_text(const char *text, char (&out)[IP_ADDRESS_TEXT_SIZE]) {
  ip_address a;
  if (!parse_ip_address(text, &a) || ip_is_v4(a)) return text;
  format_ip_address(out, a);
  return out;
}

void login(const uint8_t *message) {
  uint8_t address[4];
  const char *name = nullptr;
  size_t length = 0;
  if (!decode_user_login(message, BINARY_MESSAGE_SIZE, address, &name, &length)) return;
  char user[USER_NAME_SIZE];
  std::snprintf(user, sizeof user, "%.*s", static_cast<int>(length), name);
  user_login(ip_from_v4(address), user, 4);
}

}  // namespace

void process_command_message(char *message, int from_pipe) {
  if (!message) return;
  const auto type = static_cast<uint8_t>(message[0]);
  const char *text = message + 1;
  char canonical[IP_ADDRESS_TEXT_SIZE];
  const char *address = address_text(text, canonical);
  vprint("MSG TYPE :%d\n", static_cast<unsigned>(type));

  switch (type) {
    case MSG_RPT_ALL_DICS:
      if (from_pipe) reply_groups();
      break;
    case MSG_RPT_SPECDICS: {
      vprint("MSG_RPT_SPECDICS\n");
      const two_fields f = split_fields(text);
      if (from_pipe && !f.first.empty()) reply_words(std::string(f.first));
      break;
    }
    case MSG_DEL_DICWORD:
    case MSG_ADD_DICWORD: {
      const two_fields f = split_fields(text);
      if (f.first.empty() || f.second.empty()) break;
      const std::string group(f.first), word(f.second);
      if (type == MSG_DEL_DICWORD) {
        vprint("DELETE %s from %s\n", word.c_str(), group.c_str());
        del_dicword_db(group.c_str(), word.c_str());
      } else {
        vprint("ADD %s to %s\n", word.c_str(), group.c_str());
        add_dicword_db(group.c_str(), word.c_str());
      }
      break;
    }
    case MSG_BLOCK_SITE:
      vprint("BLOCK %s\n", text);
      set_site_block_db(address, 0);
      plain_sleep(FLUSH_WAIT_MS);
      flush_site(address);
      break;
    case MSG_OPEN_SITE:
      vprint("OPEN %s\n", text);
      set_site_open_db(address);
      plain_sleep(FLUSH_WAIT_MS);
      flush_site(address);
      break;
    case MSG_BLOCK_HOST:
      vprint("BLOCK HOST %s\n", text);
      block_host_db(text, 0);
      break;
    case MSG_OPEN_HOST:
      vprint("OPEN HOST %s\n", text);
      open_host_db(text);
      break;
    case MSG_CAP_QUERY:
      vprint("MSG_CAP_QUERY\n");
      if (from_pipe) reply_capability(text);
      break;
    case MSG_NOMON_SITE:
      vprint("NOMON SITE %s\n", text);
      set_site_nomon_db(address);
      break;
    case MSG_NOAUTO_SITE:
      vprint("NOAUTO %s\n", text);
      set_site_noauto_db(address);
      break;
    case MSG_AUTO_ON_SITE:
      vprint("AUTO ON %s\n", text);
      set_site_auto(address);
      break;
    case MSG_FLUSH_SITE:
      plain_sleep(FLUSH_WAIT_MS);
      flush_site(address);
      break;
    case MSG_FLUSH_CLIENT:
      plain_sleep(FLUSH_WAIT_MS);
      flush_client(address);
      break;
    case MSG_RELOAD_PARAMS:
      plain_sleep(FLUSH_WAIT_MS);
      vprint("Reload System Parameters\n");
      load_parameters_db();
      load_host_blocks_db(0);
      break;
    case MSG_RELOAD_GROUPS:
    case MSG_RELOAD_GROUPS2:
      plain_sleep(RELOAD_WAIT_MS);
      clear_mask_list(&wkcnt_masks);
      clear_mask_list(&wkrpt_masks);
      clear_mask_list(&sirpt_masks);
      read_groups_db();
      break;
    case MSG_RELOAD_LOCAL:
    case MSG_RELOAD_LOCAL2:
      plain_sleep(RELOAD_WAIT_MS);
      clear_mask_list(&local_masks);
      read_Licmasks_db();
      break;
    case MSG_USER_LOGIN:
      vprint("USER LOGIN\n");
      login(reinterpret_cast<const uint8_t *>(message));
      break;
    case MSG_USER_LOGOUT: {
      vprint("USER LOGOUT");
      uint8_t v4[4];
      std::memcpy(v4, message + 1, 4);
      user_logout(ip_from_v4(v4));
      break;
    }
    case MSG_RELOAD_RULE: {
      int32_t rule_id = 0, event_type = 0;
      if (decode_reload_rule(reinterpret_cast<const uint8_t *>(message), BINARY_MESSAGE_SIZE,
                             &rule_id, &event_type))
        ev_reload_rule(rule_id, event_type);
      break;
    }
    default:  // not a command: ignored
      break;
  }
}
