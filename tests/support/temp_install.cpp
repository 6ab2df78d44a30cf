#include "support/temp_install.h"

#include <fcntl.h>
#include <mqueue.h>
#include <sched.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "store/schema_text.h"

namespace fs = std::filesystem;

std::string read_whole_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_whole_file(const std::string &path, const std::string &text, bool executable) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (executable) chmod(path.c_str(), 0755);
}

std::time_t local_time(int year, int month, int day, int hour, int minute, int second) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  t.tm_isdst = -1;  // whatever daylight saving time says for that day
  return std::mktime(&t);
}

void isolate_network() {
  static bool done = false;
  if (done) return;
  if (unshare(CLONE_NEWNET) != 0) throw std::runtime_error("unshare(CLONE_NEWNET) failed");
  done = true;
}

temp_install::temp_install(bool with_db, const std::string &adapter_ip) {
  char tmpl[] = "/tmp/vantrel-test-XXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  root = tmpl;
  install_dir = root + "/install/";
  runtime_dir = root + "/run";
  registry = root + "/registry.reg";
  system_dir = root + "/system";
  unit_dir = root + "/units";
  db_path = install_dir + "KWData.mdb";
  static std::atomic<int> serial{0};
  mq_prefix = "vt" + std::to_string(getpid()) + "_" + std::to_string(serial++) + "_";
  for (const auto &d : {install_dir, runtime_dir, runtime_dir + "/pipe", system_dir, unit_dir})
    fs::create_directories(d);
  write_registry(default_registry(adapter_ip));
  if (with_db) {
    sqlite3 *db = nullptr;
    if (sqlite3_open(db_path.c_str(), &db) != SQLITE_OK)
      throw std::runtime_error("cannot create test store");
    char *err = nullptr;
    if (sqlite3_exec(db, kw_schema_sql, nullptr, nullptr, &err) != SQLITE_OK) {
      std::string msg = err ? err : "?";
      sqlite3_free(err);
      sqlite3_close(db);
      throw std::runtime_error("schema failed: " + msg);
    }
    sqlite3_close(db);
  }
}

temp_install::~temp_install() {
  // Queue names are machine-wide and outlive the monitor; the budget for
  // them is small, so every run removes the ones it may have made.
  for (const char *queue : {"KWMONCMDQ", "RAZURIR"})
    mq_unlink(("/" + mq_prefix + queue).c_str());
  std::error_code ec;
  fs::remove_all(root, ec);
}

std::string temp_install::default_registry(const std::string &adapter_ip) const {
  return "Windows Registry Editor Version 5.00\r\n\r\n"
         "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\KAPTR\\Parameters]\r\n"
         "\"Path\"=\"" + install_dir + "\"\r\n"
         "\"Bind\"=\"\\\\Device\\\\eth0\"\r\n\r\n"
         "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\eth0\\Parameters\\Tcpip]\r\n"
         "\"IPAddress\"=\"" + adapter_ip + "\"\r\n";
}

void temp_install::write_registry(const std::string &text) const { write_whole_file(registry, text); }

std::vector<std::string> temp_install::env() const {
  return {"VANTREL_RUNTIME_DIR=" + runtime_dir, "VANTREL_REGISTRY=" + registry,
          "VANTREL_SYSTEM_DIR=" + system_dir,   "VANTREL_UNIT_DIR=" + unit_dir,
          "VANTREL_MQ_PREFIX=" + mq_prefix};
}

void temp_install::apply_env() const {
  for (const auto &kv : env()) {
    auto eq = kv.find('=');
    setenv(kv.substr(0, eq).c_str(), kv.substr(eq + 1).c_str(), 1);
  }
}

void temp_install::sql(const std::string &statements) const {
  sqlite3 *db = nullptr;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
    throw std::runtime_error("cannot open test store");
  sqlite3_busy_timeout(db, 5000);
  char *err = nullptr;
  int rc = sqlite3_exec(db, statements.c_str(), nullptr, nullptr, &err);
  std::string msg = err ? err : "";
  sqlite3_free(err);
  sqlite3_close(db);
  if (rc != SQLITE_OK) throw std::runtime_error("sql failed: " + msg + " in " + statements);
}

namespace {
template <typename F>
void query_one(const std::string &path, const std::string &query, F &&take) {
  sqlite3 *db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
    throw std::runtime_error("cannot open test store");
  sqlite3_busy_timeout(db, 5000);
  sqlite3_stmt *st = nullptr;
  if (sqlite3_prepare_v2(db, query.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    std::string msg = sqlite3_errmsg(db);
    sqlite3_close(db);
    throw std::runtime_error("query failed: " + msg + " in " + query);
  }
  if (sqlite3_step(st) == SQLITE_ROW) take(st);
  sqlite3_finalize(st);
  sqlite3_close(db);
}
}  // namespace

long long temp_install::query_int(const std::string &query) const {
  long long v = -999;
  query_one(db_path, query, [&](sqlite3_stmt *st) { v = sqlite3_column_int64(st, 0); });
  return v;
}

std::string temp_install::query_text(const std::string &query) const {
  std::string v = "<none>";
  query_one(db_path, query, [&](sqlite3_stmt *st) {
    const unsigned char *t = sqlite3_column_text(st, 0);
    v = t ? reinterpret_cast<const char *>(t) : "<null>";
  });
  return v;
}

std::string temp_install::read_file(const std::string &name) const {
  return read_whole_file(install_dir + name);
}

std::vector<std::string> take_queue(const temp_install &t) {
  std::vector<std::string> out;
  const mqd_t q = mq_open(("/" + t.mq_prefix + "KWMONCMDQ").c_str(), O_RDONLY | O_NONBLOCK);
  if (q == static_cast<mqd_t>(-1)) return out;
  mq_attr attr{};
  mq_getattr(q, &attr);
  std::vector<char> buffer(static_cast<size_t>(attr.mq_msgsize));
  for (;;) {
    const ssize_t n = mq_receive(q, buffer.data(), buffer.size(), nullptr);
    if (n < 0) break;
    out.emplace_back(buffer.data(), static_cast<size_t>(n));
  }
  mq_close(q);
  return out;
}
