// Users: the people a console presents as (the monitor finds a user by
// the Password column, compared as stored) and the users logged in at
// workstations. Passwords come from the terminal or standard input, never
// from the command line, and are never printed.
#include <unistd.h>

#include <cstdio>

#include "admin.h"
#include "args.h"
#include "console/password.h"
#include "proto/console_records.h"
#include "store_open.h"

namespace {

// The monitor keeps this much of a console user's name, and a console
// presents at most a pipe message's text as a password.
constexpr size_t USER_NAME_MAX = 67;
constexpr size_t PASSWORD_MAX = CONSOLE_IN_SIZE - 1;

int read_one(const admin_call &call, password_buffer *password) {
  if (std::string e = read_password(*password); !e.empty()) {
    if (e == "interrupted") return failure(call, "interrupted; nothing was changed");
    return usage_error(call, e);
  }
  return EXIT_DONE;
}

// On a terminal the password is typed twice, as nobody sees it; from a
// pipe it is one line.
int read_checked_password(const admin_call &call, password_buffer *password) {
  if (int rc = read_one(call, password)) return rc;
  const std::string_view text(password->text, password->length);
  if (std::string e = check_text("the password", text, PASSWORD_MAX); !e.empty())
    return usage_error(call, e);
  if (isatty(STDIN_FILENO)) {
    std::fputs("Again, to be sure.\n", stderr);
    password_buffer again;
    if (int rc = read_one(call, &again)) return rc;
    if (std::string_view(again.text, again.length) != text)
      return usage_error(call, "the two passwords differ; nothing was changed");
  }
  return EXIT_DONE;
}

// How many users hold this password; the monitor would find only one.
int password_taken(admin_store &store, std::string_view password, std::string_view except_name,
                   long long *count) {
  return sql_int(store,
                 "SELECT COUNT(*) FROM Users WHERE Password = ? AND (Name IS NULL OR Name <> ?)",
                 {password, except_name}, 0, count);
}

}  // namespace

int cmd_user_add(admin_call &call) {
  const std::string_view name = call.args[0];
  if (std::string e = check_text("NAME", name, USER_NAME_MAX); !e.empty())
    return usage_error(call, e);
  int32_t capability = 0, setup_type = 0;
  if (const auto *v = option(call, "capability"))
    if (std::string e = check_int32("--capability", *v, &capability); !e.empty())
      return usage_error(call, e);
  if (const auto *v = option(call, "setup-type"))
    if (std::string e = check_int32("--setup-type", *v, &setup_type); !e.empty())
      return usage_error(call, e);

  admin_store store;
  if (int rc = open_store(call, true, &store)) return rc;
  password_buffer password;
  if (int rc = read_checked_password(call, &password)) return rc;
  const std::string_view secret(password.text, password.length);

  write_transaction tx(store);
  if (!tx.begin()) return failure(call, store_failure(store, "write"));
  long long same_name = 0, same_password = 0;
  if (!sql_int(store, "SELECT COUNT(*) FROM Users WHERE Name = ?", {name}, 0, &same_name) ||
      !password_taken(store, secret, name, &same_password))
    return failure(call, store_failure(store, "read"));
  if (same_name) return failure(call, "there is already a user '" + std::string(name) + "'");
  if (same_password)
    return failure(call, "another user has this password; the monitor finds a user by it, so "
                         "each needs its own");
  long long id = 0;
  if (!sql_int(store,
               "INSERT INTO Users (Name, Password, CapabilityCode, SetupType, FirstLogDate, "
               "LastLogDate) VALUES (?, ?, ?, ?, 0, 0) RETURNING UserId",
               {name, secret, capability, setup_type}, 0, &id) ||
      !tx.commit())
    return failure(call, store_failure(store, "write"));
  say("user " + std::string(name) + " added (id " + std::to_string(id) + ", capability " +
      std::to_string(capability) + ")");
  return EXIT_DONE;
}

int cmd_user_password(admin_call &call) {
  const std::string_view name = call.args[0];
  if (std::string e = check_text("NAME", name, USER_NAME_MAX); !e.empty())
    return usage_error(call, e);
  admin_store store;
  if (int rc = open_store(call, true, &store)) return rc;
  long long users = 0;
  if (!sql_int(store, "SELECT COUNT(*) FROM Users WHERE Name = ?", {name}, 0, &users))
    return failure(call, store_failure(store, "read"));
  if (users == 0) return failure(call, "there is no user '" + std::string(name) + "'");
  if (users > 1)
    return failure(call, std::to_string(users) + " users are named '" + std::string(name) +
                             "'; remove the extra ones first");
  password_buffer password;
  if (int rc = read_checked_password(call, &password)) return rc;
  const std::string_view secret(password.text, password.length);

  write_transaction tx(store);
  long long same_password = 0;
  if (!tx.begin() || !password_taken(store, secret, name, &same_password))
    return failure(call, store_failure(store, "write"));
  if (same_password)
    return failure(call, "another user has this password; the monitor finds a user by it, so "
                         "each needs its own");
  if (!sql_run(store, "UPDATE Users SET Password = ? WHERE Name = ?", {secret, name}) ||
      !tx.commit())
    return failure(call, store_failure(store, "write"));
  say("user " + std::string(name) + ": password changed");
  return EXIT_DONE;
}

int cmd_user_remove(admin_call &call) {
  const std::string_view name = call.args[0];
  if (std::string e = check_text("NAME", name, USER_NAME_MAX); !e.empty())
    return usage_error(call, e);
  admin_store store;
  if (int rc = open_store(call, true, &store)) return rc;
  write_transaction tx(store);
  if (!tx.begin()) return failure(call, store_failure(store, "write"));
  // The statistics row and the user-group rows go with the user; the
  // access rows stay, as history (their user shows without a name).
  int removed = 0;
  if (!sql_run(store,
               "DELETE FROM Userstat WHERE UserId IN (SELECT UserId FROM Users WHERE Name = ?)",
               {name}) ||
      !sql_run(store,
               "DELETE FROM GroupXRef WHERE GroupType = 5 AND AddressId IN (SELECT UserId FROM "
               "Users WHERE Name = ?)",
               {name}) ||
      !sql_run(store, "DELETE FROM Users WHERE Name = ?", {name}, &removed))
    return failure(call, store_failure(store, "write"));
  if (removed == 0) return failure(call, "there is no user '" + std::string(name) + "'");
  if (!tx.commit()) return failure(call, store_failure(store, "write"));
  say("user " + std::string(name) + " removed");
  note(call, "a session the monitor holds for the user lasts until its logout");
  return EXIT_DONE;
}

int cmd_user_list(admin_call &call) {
  admin_store store;
  if (int rc = open_store(call, false, &store)) return rc;
  out_table t;
  t.columns = {"id", "name", "capability", "setup_type", "first_login", "last_login"};
  if (!sql_rows(store,
                "SELECT UserId, Name, CapabilityCode, SetupType, FirstLogDate, LastLogDate FROM "
                "Users ORDER BY UserId",
                {}, [&](const store_row &row) {
                  t.rows.push_back({int_cell(row.integer(0)), text_cell(row.text(1)),
                                    int_cell(row.integer(2)), int_cell(row.integer(3)),
                                    date_cell(row.integer(4)), date_cell(row.integer(5))});
                }))
    return failure(call, store_failure(store, "read"));
  print_table(t, call.format);
  return EXIT_DONE;
}
