#include "rules/usage_stats.h"

#include <algorithm>
#include <cstdio>
#include <limits>

#include "base/logs.h"
#include "rules/events.h"
#include "store/store.h"

namespace {

int32_t today() {
  int32_t date = 0;
  db_datetime_int(&date, nullptr);
  return date;
}

// Frames and Bytes are signed 32-bit columns, and a value past that range
// would not read back at all; a total that reaches the limit stays there.
int32_t add_saturated(int32_t total, int32_t add) {
  const long long sum = static_cast<long long>(total) + add;
  return static_cast<int32_t>(std::clamp<long long>(sum, std::numeric_limits<int32_t>::min(),
                                                    std::numeric_limits<int32_t>::max()));
}

}  // namespace

void write_surftime(int32_t workstation_id, int32_t user_id, int minutes) {
  const int32_t date = today();
  int32_t rec_id = 0;
  double trans = 0, sum = 0, sos = 0;
  if (db_open_table("SELECT RecId, Transactions, Sum, SOS FROM SurfTime WHERE DateInt = ? and "
                    "TimeInt = ? and WorkstationID= ? and UserID= ?;",
                    "Select Failed @write_surftime", kw_db, {date, 0, workstation_id, user_id})) {
    try {
      if (!db_eof(kw_db)) {
        db_getint(kw_db, "RecId", &rec_id);
        db_getdouble(kw_db, "Transactions", &trans);
        db_getdouble(kw_db, "Sum", &sum);
        db_getdouble(kw_db, "SOS", &sos);
      }
    } catch (const db_read_error &) {
      logit(err_log, "Error : Get Field failed @write_surftime");
      rec_id = 0;
      trans = sum = sos = 0;
    }
    db_close_table(kw_db);
  }
  vprint("%d) trans:%f  sum:%f   sos:%f\n", rec_id, trans, sum, sos);

  trans += 1;
  sum += minutes;
  sos += static_cast<double>(minutes) * minutes;
  if (rec_id > 0) {
    static const char *const UPDATE =
        "UPDATE SurfTime SET Transactions = ?, Sum = ?, SOS = ? WHERE RecId = ?";
    db_exec_query(UPDATE, "Update Failed @write_surftime", kw_db, {trans, sum, sos, rec_id});
    vprint("%s  (%f, %f, %f, %d)\n", UPDATE, trans, sum, sos, rec_id);
  } else {
    static const char *const INSERT =
        "INSERT INTO SurfTime (TimeInt,DateInt,WorkstationID,UserID,Transactions,Sum,SOS) values "
        "(?,?,?,?,?,?,?);";
    db_exec_query(INSERT, "Insert Failed &write_surftime", kw_db,
                  {0, date, workstation_id, user_id, trans, sum, sos});
    vprint("%s  (%d, %d, %d, %d, %f, %f, %f)\n", INSERT, 0, date, workstation_id, user_id, trans,
           sum, sos);
  }

  // The rules hear of the session even when its row could not be written.
  ev_process_event(EV_WS_SURFTIME, minutes, OBJ_WORKSTATION, workstation_id);
  if (user_id > 0) ev_process_event(EV_USER_SURFTIME, minutes, OBJ_USER, user_id);
}

void write_day_accounting(int32_t workstation_id, int32_t user_id, uint8_t application_id,
                          uint16_t port, int32_t frames, int32_t bytes) {
  if (workstation_id < 1) return;
  const int32_t date = today();
  const int app = application_id, port_number = port;
  int32_t rec_id = -1, total_frames = 0, total_bytes = 0;
  if (db_open_table("SELECT RecId, Frames, Bytes FROM DayAccount WHERE DateInt = ? and TimeInt = ? "
                    "and ApplicationID = ? and Port= ? and WorkstationID= ? and UserID= ? and "
                    "SiteID=?;",
                    "Select Failed @write_day_accounting", kw_db,
                    {date, 0, app, port_number, workstation_id, user_id, 0})) {
    try {
      if (!db_eof(kw_db)) {
        db_getint(kw_db, "Frames", &total_frames);
        db_getint(kw_db, "Bytes", &total_bytes);
        db_getint(kw_db, "RecId", &rec_id);
      }
    } catch (const db_read_error &) {
      logit(err_log, "Error : Get Field failed @write_day_accounting");
      rec_id = -1;
    }
    db_close_table(kw_db);
  }
  if (rec_id > 0) {
    db_exec_query("UPDATE DayAccount SET Frames = ?, Bytes = ? WHERE RecId = ?",
                  "Update Failed @write_day_accounting", kw_db,
                  {add_saturated(total_frames, frames), add_saturated(total_bytes, bytes), rec_id});
  } else {
    db_exec_query(
        "INSERT INTO DayAccount "
        "(TimeInt,DateInt,ApplicationID,Port,WorkstationID,UserID,SiteID,Frames,Bytes) values "
        "(?,?,?,?,?,?,?,?,?);",
        "Insert Failed &write_day_accounting", kw_db,
        {0, date, app, port_number, workstation_id, user_id, 0, frames, bytes});
  }
}
