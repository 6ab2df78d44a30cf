// Monitors that share one PostgreSQL store, each with its own installation
// (registry naming the store and its sensor), scripted driver and process,
// and a count read from the store, for the tests of several monitors.
#pragma once
#include <memory>
#include <string>

#include "proto/device_records.h"
#include "store/db.h"
#include "support/monitor_process.h"
#include "support/scripted_driver.h"
#include "support/temp_install.h"

namespace shared_store_test {

inline const char *const MAC = "00a0c9112233";

inline long long value_on(const std::string &uri, const char *sql, db_params params = {}) {
  DBENG eng = nullptr;
  DBHANDLE db = nullptr;
  long long n = -999;
  if (db_init_englog(&eng, nullptr) && db_init_db(eng, uri.c_str(), &db) &&
      db_open_table(sql, "Count failed @test", db, params) && !db_eof(db)) {
    int64_t v = 0;
    if (db_getint64(db, "n", &v)) n = v;
  }
  db_close_table(db);
  db_close_db(&db);
  db_close_eng(&eng);
  return n;
}

struct sensor_monitor {
  std::string sensor;
  temp_install inst{/*with_db=*/false};
  std::unique_ptr<scripted_driver> drv;
  std::unique_ptr<child_process> mon;

  sensor_monitor(const std::string &name, const std::string &uri) : sensor(name) {
    std::string text = inst.default_registry("198.51.100.1");
    const std::string path_line = "\"Path\"=";
    text.insert(text.find(path_line),
                "\"Store\"=\"" + uri + "\"\r\n\"Sensor\"=\"" + sensor + "\"\r\n");
    inst.write_registry(text);
  }
  void start() {
    drv = std::make_unique<scripted_driver>(inst.runtime_dir + "/KAPTR");
    mon = std::make_unique<child_process>(
        child_process::start(monitor_binary(), {"-debug"}, inst.env()));
  }
  void web(const std::string &client, const std::string &site, const std::string &text,
           int status) {
    drv->queue_record(make_access_record('W', static_cast<uint16_t>(status), client, site, MAC, 80,
                                         text));
  }
  std::string shown() const {
    const std::string out = mon ? mon->output : "";
    return "---- " + sensor + " output\n" + out.substr(out.size() > 3000 ? out.size() - 3000 : 0) +
           "\n---- err.log\n" + inst.read_file("err.log");
  }
};

}  // namespace shared_store_test
