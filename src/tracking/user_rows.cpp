// Users and Userstat rows: read at every login, made for a RADIUS user at
// the first one.
#include "tracking/user_rows.h"

#include "base/logs.h"
#include "store/store.h"
#include "tracking/entries.h"

namespace {

constexpr int USER_GROUP = 11;
constexpr int USER_GROUP_TYPE = 5;
constexpr int RADIUS_CAPABILITY = 256;
constexpr int RADIUS_SETUP_TYPE = 2;

// *no_row tells a name that has no Users row from a select that could not
// run, so that a lookup never inserts a second Users row for a user whose
// row it merely failed to read.
int read_user_rows(track_entry *user, bool *no_row) {
  *no_row = false;
  if (!db_open_table("select UserId from Users where Password = ?",
                     "Select Failed @get_user_name_db", kw_db, {user->name}))
    return -1;
  int32_t id = -1;
  try {
    if (!db_eof(kw_db) && !db_getint(kw_db, "UserId", &id)) id = -1;
  } catch (const db_read_error &) {
    id = -1;
  }
  db_close_table(kw_db);
  if (id == -1) {
    user->id = -1;
    *no_row = true;
    return -1;
  }

  if (!db_open_table("select Hits, Blocked FROM Userstat WHERE UserId = ?",
                     "Select Failed @get_user_name_db", kw_db, {id}))
    // The id is kept back with the counters: a fresh entry then makes no
    // session, where counting from 0 would overwrite the stored totals.
    return -1;
  bool found = false;
  int32_t hits = 0, blocked = 0;
  try {
    if (!db_eof(kw_db)) {
      found = true;
      if (!db_getint(kw_db, "Hits", &hits)) hits = 0;
      if (!db_getint(kw_db, "Blocked", &blocked)) blocked = 0;
    }
  } catch (const db_read_error &) {
    found = true;
  }
  db_close_table(kw_db);
  user->id = id;
  if (found) {
    user->hits = hits;
    user->blocked = blocked;
    return id;
  }

  logit(err_log, "New user login.\n");
  int32_t date = 0, time = 0;
  db_datetime_int(&date, &time);
  user->hits = 0;
  user->blocked = 0;
  // A missing Userstat row is what marks a first login; while it cannot be
  // made, every login would add one more group row.
  db_new_row_turn(kw_db);
  if (db_exec_query("INSERT INTO Userstat (UserID,FirstDate,FirstTime,DateInt,TimeInt) VALUES "
                    "(?,?,?,?,?);",
                    "Failed @get_user_name_db createing stats block", kw_db,
                    {id, date, time, date, time}))
    db_exec_query("INSERT INTO GroupXRef (GroupId,AddressId,GroupType) VALUES (?,?,?)",
                  "Failed @get_user_name_db createing GroupXRef entry", kw_db,
                  {USER_GROUP, id, USER_GROUP_TYPE});
  return id;
}

}  // namespace

int get_user_name_db(track_entry *user) {
  if (!user) return -1;
  bool no_row;
  return read_user_rows(user, &no_row);
}

int lookup_user_name_db(track_entry *user) {
  if (!user) return -1;
  bool no_row;
  int id = read_user_rows(user, &no_row);
  if (id != -1 || !no_row || user->flags != ENTRY_RADIUS_USER) return id;

  int32_t date = 0, time = 0;
  db_datetime_int(&date, &time);
  db_new_row_turn(kw_db);
  if (!db_exec_query("INSERT INTO Users (Name,Password,CapabilityCode,SetupType,FirstLogDate,"
                     "LastLogDate) VALUES (?,?,?,?,?,?)",
                     "Insert Failed @lookup_user_name_db", kw_db,
                     {user->name, user->name, RADIUS_CAPABILITY, RADIUS_SETUP_TYPE, date, date}))
    return -1;
  return read_user_rows(user, &no_row);
}

int update_user_login(track_entry *user) {
  if (!user) return 0;
  int32_t date = 0, time = 0;
  db_datetime_int(&date, &time);
  return db_exec_query("UPDATE Users SET LastLogDate=? where UserId = ?;",
                       "Update Failed @update_user_login", kw_db, {date, user->id});
}
