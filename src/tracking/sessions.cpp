// User sessions. A login links a workstation's entry to a user entry, so
// that the workstation's accesses count for the user too; a logout, by
// command, by RADIUS or for idleness, removes the link and leaves the user
// entry cached for the next login.
#include "tracking/sessions.h"

#include <cstdio>
#include <cstring>

#include "base/address_text.h"
#include "base/logs.h"
#include "base/printable.h"
#include "store/store.h"
#include "tracking/client_type.h"
#include "tracking/entity_db.h"
#include "tracking/entries.h"
#include "tracking/masks.h"
#include "tracking/table.h"
#include "tracking/tracking.h"

namespace {

constexpr size_t SESSION_NAME_CHARS = ENTRY_NAME_SIZE - 1;
constexpr size_t RADIUS_NAME_CHARS = SESSION_NAME_CHARS - (sizeof RADIUS_USER_SUFFIX - 1);

// Room for a name cut to a RADIUS login's buffer with every byte escaped.
constexpr size_t SHOWN_NAME_CHARS = RADIUS_NAME_SIZE - 1;
constexpr size_t SHOWN_NAME_SIZE = SHOWN_NAME_CHARS * 4 + 1;

// User names come from the network: a control byte in one must not end or
// forge a line of the log or the console.
void shown_name(const char *name, char (&out)[SHOWN_NAME_SIZE]) {
  printable_text(name, strnlen(name, SHOWN_NAME_CHARS), out, sizeof out);
}

void session_name(const char *name, int kind, char (&out)[ENTRY_NAME_SIZE]) {
  if (kind == ENTRY_RADIUS_USER)
    std::snprintf(out, sizeof out, "%.*s%s", static_cast<int>(strnlen(name, RADIUS_NAME_CHARS)),
                  name, RADIUS_USER_SUFFIX);
  else
    std::snprintf(out, sizeof out, "%.*s", static_cast<int>(strnlen(name, SESSION_NAME_CHARS)),
                  name);
}

// A failed login must not leave the workstation held open for a user it
// no longer links to: without a user it is type 1 and, when it needs a
// login, locked again.
void drop_user(track_entry *client) {
  if (!client->user) return;
  set_client_type(client, 1);
  client->user = nullptr;
}

}  // namespace

track_entry *user_login(const ip_address &address, const char *name, int kind) {
  // Only the two kinds of login exist; any other kind would make a user
  // entry that the forced logout neither knows nor ever ends.
  if (!name || (kind != ENTRY_CONSOLE_USER && kind != ENTRY_RADIUS_USER)) return nullptr;
  // An empty name would find any Users row whose Password is empty.
  if (name[0] == '\0') return nullptr;

  char session[ENTRY_NAME_SIZE];
  session_name(name, kind, session);
  char address_text[IP_ADDRESS_TEXT_SIZE];
  format_ip_address(address_text, address);
  if (verbose) {
    char shown[SHOWN_NAME_SIZE];
    shown_name(session, shown);
    std::printf("LOGIN ACCEPTED :");
    std::printf("%s For %s\n", address_text, shown);
  }

  if (is_local_address(address) != 1 && WORKMODE == 1) return nullptr;

  auto *client = static_cast<track_entry *>(table_insert(&address, client_cache));
  if (!client) return nullptr;
  if (client->id < 1) {
    // A workstation first seen by its login, made as an access makes it.
    if (client->type == 0) client->type = ENTRY_WORKSTATION;
    if (client->name[0] == '\0') std::snprintf(client->name, sizeof client->name, " ");
    lookup_client_db(client);
  }

  auto *user = static_cast<track_entry *>(table_insert(session, user_cache));
  if (!user) {
    char shown[SHOWN_NAME_SIZE];
    shown_name(name, shown);
    logit(err_log, "Failed to get memory for user tracking [%s] will not be tracked.", shown);
    drop_user(client);
    return nullptr;
  }

  user->flags = kind;
  lookup_user_name_db(user);
  if (user->id < 1) {
    drop_user(client);
    return nullptr;
  }

  client->user = user;
  set_client_type(client, 0);
  user->type = kind;
  user->address = client->address;
  user->last_seen = minute_count;
  return client;
}

int user_logout(const ip_address &address) {
  auto *client = client_cache
                     ? static_cast<track_entry *>(table_find(&address, client_cache))
                     : nullptr;
  if (!client) {
    logit(err_log, "User logout but could not find user memory block.");
    return 1;
  }
  vprint("LOGOUT\n");
  set_client_type(client, 1);
  client->user = nullptr;
  return 1;
}

void check_forced_logout() {
  if (!user_cache) return;
  vprint("User Cache before :%d\n", user_cache->count - 1);
  for (int i = 0; i < user_cache->count; ++i) {
    auto *user = static_cast<track_entry *>(user_cache->slots[i]);
    if (!user || user->type != ENTRY_CONSOLE_USER || minute_count - user->last_seen <= FORCED_LOGOUT)
      continue;
    char shown[SHOWN_NAME_SIZE];
    shown_name(user->name, shown);
    logit(err_log, "Forced Logout [%s]\n", shown);
    user->type = ENTRY_FORCED_OUT;
    // The user's address is that of the last login, which another user may
    // have taken over since (or the user left by logout): only a session
    // that is still this user's is ended, never someone else's.
    auto *client = static_cast<track_entry *>(table_find(&user->address, client_cache));
    if (client && client->user != user) continue;
    user_logout(user->address);
  }
  vprint("User Cache after  :%d\n", user_cache->count - 1);
}
