// A PostgreSQL server of this test program's own: made with initdb in a
// temporary folder on the first call, listening on a Unix socket in that
// folder only (no TCP at all), and stopped and removed when the program
// ends. Each test takes a fresh database from it. A benchmark across a
// network places it in a network namespace instead, listening on an
// address there as well.
#pragma once
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "store/db.h"
#include "store/schema_text.h"

class pg_test_server {
 public:
  // Where the server runs: by default in this process's network
  // namespace, on its Unix socket only. With netns set it is started in
  // that network namespace and listens on address there too (TCP), taking
  // clients from the address range clients with no password.
  struct placement {
    std::string netns;
    std::string address;
    std::string clients;  // "10.0.0.0/24"
  };

  // The first call makes the server, where it says.
  static pg_test_server &get(const placement &where = {}) {
    static pg_test_server server(where);
    return server;
  }

  bool running() const { return running_; }
  const std::string &problem() const { return problem_; }
  const std::string &socket_dir() const { return dir_; }

  // The URI of a database on this server, named as given.
  std::string uri(const std::string &database, const std::string &user = "vantrel",
                  const std::string &password = "") const {
    std::string who = password.empty() ? user : user + ":" + password;
    return "postgresql://" + who + "@/" + database + "?host=" + dir_ + "&port=" + kPort;
  }

  // The URI of a database over TCP to the placement's address.
  std::string tcp_uri(const std::string &database) const {
    return "postgresql://vantrel@" + where_.address + ":" + kPort + "/" + database;
  }

  // A new, empty database; with_schema: made from the store's schema.
  // name: set to the database's name.
  std::string fresh_database(bool with_schema, std::string *name_out = nullptr) {
    std::string name = "t" + std::to_string(getpid()) + "_" + std::to_string(++count_);
    if (name_out) *name_out = name;
    if (!admin_sql("CREATE DATABASE " + name)) return "";
    std::string u = uri(name);
    if (with_schema) {
      PGconn *c = PQconnectdb(u.c_str());
      PGresult *r = PQexec(c, kw_schema_pg_sql);
      bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
      if (!ok) ADD_FAILURE() << "schema: " << PQerrorMessage(c);
      PQclear(r);
      PQfinish(c);
      if (!ok) return "";
    }
    return u;
  }

  // A statement on the server's first database, as its superuser.
  bool admin_sql(const std::string &sql) {
    PGconn *c = PQconnectdb(uri("postgres").c_str());
    PGresult *r = PQexec(c, sql.c_str());
    bool ok = PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK;
    if (!ok) ADD_FAILURE() << sql << ": " << PQerrorMessage(c);
    PQclear(r);
    PQfinish(c);
    return ok;
  }

 private:
  static constexpr const char *kPort = "54329";  // names the socket file only
  static constexpr const char *kBin = "/usr/lib/postgresql/15/bin/";

  std::string dir_;
  std::string as_user_;  // "runuser -u postgres -- " when run as root
  placement where_;
  bool running_ = false;
  std::string problem_;
  int count_ = 0;

  bool run(const std::string &command) { return run("", command); }
  bool run(const std::string &launch, const std::string &command) {
    std::string full = launch + as_user_ + command + " >>" + dir_ + "/server.out 2>&1";
    return std::system(full.c_str()) == 0;
  }

  // A test program that crashed never stopped its server: each folder
  // names the program that made it, and one whose program is gone has its
  // server stopped and is removed.
  void stop_abandoned() {
    std::error_code ec;
    for (const auto &e : std::filesystem::directory_iterator("/tmp", ec)) {
      const std::string name = e.path().filename().string();
      if (name.rfind("vantrel-pg-", 0) != 0) continue;
      std::ifstream in(e.path() / "owner");
      long owner = 0;
      if (!(in >> owner) || owner <= 0 || kill(static_cast<pid_t>(owner), 0) == 0 || errno != ESRCH)
        continue;
      const std::string data = e.path().string() + "/data";
      if (std::filesystem::exists(data + "/postmaster.pid"))
        std::system((as_user_ + kBin + "pg_ctl -w -m immediate -D " + data + " stop >/dev/null 2>&1").c_str());
      std::filesystem::remove_all(e.path(), ec);
    }
  }

  explicit pg_test_server(const placement &where) : where_(where) {
    if (geteuid() == 0) as_user_ = "runuser -u postgres -- ";
    stop_abandoned();
    char tmpl[] = "/tmp/vantrel-pg-XXXXXX";
    if (!mkdtemp(tmpl)) {
      problem_ = "no temporary folder";
      return;
    }
    dir_ = tmpl;
    std::ofstream(dir_ + "/owner") << getpid() << "\n";
    // The server refuses to run as root: then it runs as postgres, owning
    // the folder.
    if (geteuid() == 0) {
      passwd *pw = getpwnam("postgres");
      if (!pw || chown(dir_.c_str(), pw->pw_uid, pw->pw_gid) != 0) {
        problem_ = "no postgres account to run the server as";
        return;
      }
    }
    std::string data = dir_ + "/data";
    if (!run(std::string(kBin) + "initdb --no-sync -A trust -U vantrel -E UTF8 --locale=C -D " +
             data)) {
      problem_ = "initdb failed (see " + dir_ + "/server.out)";
      return;
    }
    std::string options = "-c listen_addresses='" + where_.address + "' -k " + dir_ + " -p " +
                          kPort + " -F";
    std::string launch;
    if (!where_.netns.empty()) {
      std::ofstream(data + "/pg_hba.conf", std::ios::app)
          << "host all all " << where_.clients << " trust\n";
      launch = "ip netns exec " + where_.netns + " ";
    }
    if (!run(launch, std::string(kBin) + "pg_ctl -w -t 60 -D " + data + " -l " + dir_ +
             "/server.log -o \"" + options + "\" start")) {
      problem_ = "the server did not start (see " + dir_ + "/server.log)";
      return;
    }
    running_ = true;
  }

  ~pg_test_server() {
    if (running_) run(std::string(kBin) + "pg_ctl -w -m immediate -D " + dir_ + "/data stop");
    if (!dir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }
  }
};
