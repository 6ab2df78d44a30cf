// Each kind of work is a latch: armed, fired by its work, armed again
// outside its window. The quarter latch re-arms in any minute that is no
// quarter mark, so the work runs on the first pass of minutes 0, 15, 30
// and 45; the nightly latch re-arms in hours 3 to 23, so the nightly work
// runs on the first pass between 02:00 and 02:59. Both start armed.
#include "service/scheduler.h"

#include <ctime>

#include "base/logs.h"
#include "capture/volume.h"
#include "device/channel.h"
#include "platform/clock.h"
#include "rules/events.h"
#include "tracking/ageing.h"
#include "tracking/maintenance.h"
#include "tracking/sessions.h"
#include "tracking/surftime.h"
#include "tracking/tracking.h"

namespace {

int quarter_armed = 1;
int night_armed = 1;
int last_minute = 0;

bool quarter_mark(int minute) { return minute % 15 == 0; }

void quarter_work(int minute, int hour) {
  device_write_command(DEV_QUARTER);
  refresh_time_strings();
  device_write_command(DEV_TICK);
  vprint("t***********TICK*************\n");
  if (minute == 0 || minute == 45) {
    device_write_command(DEV_TICK);
    device_write_command(DEV_TICK);
    vprint("e***********TICK*************\n");
  }
  age_caches();
  if (minute == 0) {
    ev_process_event(EV_TIMER, hour * 10000.0, OBJ_NONE, 0);
    logit(err_log, "ev_trans timer = %d", hour * 10000);
  }
}

}  // namespace

void scheduler_start() {
  quarter_armed = 1;
  night_armed = 1;
  last_minute = 0;
}

void scheduler_tick() {
  std::tm now{};
  clock_local(&now);
  const int m = now.tm_min, h = now.tm_hour;

  if (quarter_armed && quarter_mark(m)) {
    quarter_armed = 0;
    quarter_work(m, h);
  }
  if (!quarter_mark(m)) quarter_armed = 1;

  if (h == 2 && night_armed) {
    night_armed = 0;
    daily_cleanup();
    ev_reload_rules();
  }
  if (h > 2) night_armed = 1;

  // A pass held up for minutes adds only one.
  if (m != last_minute) {
    last_minute = m;
    tracking_minute_tick();
    check_forced_logout();
    flush_surftime();
  }
}
