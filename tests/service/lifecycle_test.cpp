// The program's lifecycle end to end: the foreground mode and its console
// stop, start-up failures, the systemd service with its status reports, and
// the plain start outside systemd.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <iterator>
#include <map>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/paths.h"
#include "support/monitor_process.h"
#include "support/scripted_driver.h"
#include "support/temp_install.h"

namespace {

using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point t) {
  return std::chrono::duration<double>(clock_type::now() - t).count();
}

// The children must use the test's folders: checked in this process, which
// runs the same path code, before any child starts.
bool paths_are_private(const temp_install &inst) {
  inst.apply_env();
  return registry_path() == inst.registry && runtime_dir() == inst.runtime_dir &&
         unit_dir() == inst.unit_dir;
}

// Whether every part occurs in text, each after the one before.
bool in_order(const std::string &text, const std::vector<std::string> &parts) {
  size_t at = 0;
  for (const auto &p : parts) {
    size_t found = text.find(p, at);
    if (found == std::string::npos) return false;
    at = found + p.size();
  }
  return true;
}

std::string last_line(const std::string &text) {
  std::string t = text;
  while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.pop_back();
  size_t nl = t.rfind('\n');
  return nl == std::string::npos ? t : t.substr(nl + 1);
}

// The socket systemd would listen on for a service's notifications.
struct notify_listener {
  std::string path;
  int fd = -1;

  explicit notify_listener(const std::string &p) : path(p) {
    fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (fd < 0 || path.size() >= sizeof addr.sun_path) throw std::runtime_error("notify socket");
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0)
      throw std::runtime_error("bind notify socket");
  }
  ~notify_listener() {
    if (fd >= 0) close(fd);
    unlink(path.c_str());
  }

  // One notification as NAME=value pairs; empty after timeout_ms.
  std::map<std::string, std::string> next(int timeout_ms) const {
    std::map<std::string, std::string> fields;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return fields;
    char buf[4096];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return fields;
    std::string text(buf, static_cast<size_t>(n));
    size_t pos = 0;
    while (pos < text.size()) {
      size_t end = text.find('\n', pos);
      if (end == std::string::npos) end = text.size();
      std::string line = text.substr(pos, end - pos);
      size_t eq = line.find('=');
      if (eq != std::string::npos) fields[line.substr(0, eq)] = line.substr(eq + 1);
      pos = end + 1;
    }
    return fields;
  }
};

// ---- foreground mode --------------------------------------------------------

struct debug_case {
  const char *option;
  int stop_signal;
};

void PrintTo(const debug_case &c, std::ostream *os) {
  *os << c.option << (c.stop_signal == SIGQUIT ? " SIGQUIT" : " SIGINT");
}

class DebugMode : public ::testing::TestWithParam<debug_case> {};

TEST_P(DebugMode, RunsUntilConsoleStopThenShutsDownInOrder) {
  temp_install inst;
  ASSERT_TRUE(paths_are_private(inst));
  auto c = child_process::start(monitor_binary(), {GetParam().option}, inst.env());
  ASSERT_TRUE(c.wait_output("System up.\n", 15000)) << c.output;
  EXPECT_TRUE(in_order(c.output, {"Debugging start\n", "System up.\n"})) << c.output;
  EXPECT_NE(inst.read_file("err.log").find("System started."), std::string::npos);
  // No driver runs here: what err.log says about it shows on the terminal.
  EXPECT_TRUE(in_order(c.output, {"System started.\n", "Trying to start KAPTR Network Device\n",
                                  "Could not Open ServiceManager\n", "System up.\n"}))
      << c.output;

  c.signal(GetParam().stop_signal);
  EXPECT_EQ(c.wait_exit(20000), 1) << c.output;
  EXPECT_TRUE(in_order(c.output, {"System up.\n", "shutdown DB\n", "shutdown device\n",
                                  "shutdown sockets\n", "shutdown system\n", "Exit KWmon_Main\n"}))
      << c.output;
  std::string log = inst.read_file("err.log");
  EXPECT_TRUE(in_order(log, {"System started.", "Shutdown System"})) << log;
  EXPECT_NE(last_line(log).find("Shutdown System"), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(Options, DebugMode,
                         ::testing::Values(debug_case{"-debug", SIGINT},
                                           debug_case{"/DEBUG", SIGINT},
                                           debug_case{"-DeBug", SIGQUIT}),
                         [](const auto &info) {
                           return "Case" + std::to_string(info.index) +
                                  (info.param.stop_signal == SIGQUIT ? "_SIGQUIT" : "_SIGINT");
                         });

// A driver socket that the test serves itself, one packet at a time, so it
// can hold the monitor inside its start-up: device_open waits for the
// answer to its filter request.
struct held_driver {
  std::string path;
  int listen_fd = -1;
  int conn_fd = -1;

  explicit held_driver(const std::string &p) : path(p) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    listen_fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (listen_fd < 0 || path.size() >= sizeof addr.sun_path) throw std::runtime_error("driver socket");
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    unlink(path.c_str());
    if (bind(listen_fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        listen(listen_fd, 1) != 0)
      throw std::runtime_error("bind driver socket");
  }
  ~held_driver() {
    if (conn_fd >= 0) close(conn_fd);
    if (listen_fd >= 0) close(listen_fd);
    unlink(path.c_str());
  }

  bool accept_within(int timeout_ms) {
    pollfd p{listen_fd, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return false;
    conn_fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    return conn_fd >= 0;
  }

  // The next packet the monitor wrote; empty after timeout_ms or once the
  // monitor has closed the device (closed is then set).
  bool closed = false;
  std::vector<uint8_t> next(int timeout_ms) {
    pollfd p{conn_fd, POLLIN, 0};
    if (closed || poll(&p, 1, timeout_ms) <= 0) return {};
    uint8_t buf[512];
    ssize_t n = recv(conn_fd, buf, sizeof buf, 0);
    if (n <= 0) {
      closed = true;
      return {};
    }
    return std::vector<uint8_t>(buf, buf + n);
  }

  bool send_packet(const std::vector<uint8_t> &bytes) const {
    return send(conn_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }
};

// A stop that arrives while start-up is still running is not lost, and it
// does not cut start-up short: start-up and the loads finish, the driver
// hears DEV_READY, and the loop stops at the top of its first pass, before
// reading a single record.
TEST(DebugModeStop, DuringStartUpTakesEffectAtTheFirstLoopPass) {
  temp_install inst;
  ASSERT_TRUE(paths_are_private(inst));
  held_driver drv(inst.runtime_dir + "/KAPTR");
  auto c = child_process::start(monitor_binary(), {"-debug"}, inst.env());
  ASSERT_TRUE(c.wait_output("Debugging start\n", 15000)) << c.output;

  // The monitor now waits in start-up for the answer to its filter request.
  ASSERT_TRUE(drv.accept_within(15000)) << c.output;
  const std::vector<uint8_t> promiscuous = {0x38, 0x03, 0x00, 0x80, 0x20, 0x00, 0x00, 0x00};
  ASSERT_EQ(hex_bytes(drv.next(15000)), hex_bytes(promiscuous));
  c.signal(SIGINT);
  c.pump(300);  // well inside the 2 s the monitor waits for the answer
  ASSERT_EQ(c.output.find("System up."), std::string::npos)
      << "the stop did not come during start-up: " << c.output;
  ASSERT_TRUE(drv.send_packet({1, 0, 0, 0}));

  // Serve the rest of the session. A record is offered once DEV_INIT is in;
  // no loop pass runs, so it is never read.
  bool ready_seen = false, record_sent = false;
  const std::vector<uint8_t> filter_off = {0x38, 0x03, 0x00, 0x80, 0x00, 0x00, 0x00, 0x00};
  auto end = clock_type::now() + std::chrono::seconds(20);
  while (!drv.closed && clock_type::now() < end) {
    std::vector<uint8_t> p = drv.next(500);
    if (p.empty()) continue;
    if (p.size() == 6 && p[0] == 11 && p[1] == 0 && !record_sent) {  // DEV_INIT
      record_sent = drv.send_packet(make_access_record('W', 21, "198.51.100.7", "203.0.113.5",
                                                       "00a0c9112233", 80, "/held.html"));
    }
    if (p.size() == 6 && p[0] == 20 && p[1] == 0) ready_seen = true;  // DEV_READY
    if (p == filter_off) {
      EXPECT_TRUE(ready_seen) << "shut-down began before DEV_READY";
      drv.send_packet({1, 0, 0, 0});
    }
  }
  EXPECT_TRUE(drv.closed) << "the device was not closed";
  EXPECT_TRUE(record_sent);
  EXPECT_TRUE(ready_seen);

  EXPECT_EQ(c.wait_exit(20000), 1) << c.output;
  EXPECT_TRUE(in_order(c.output, {"Debugging start\n", "System up.\n", "Enter Load_Parameters_db\n",
                                  "Exit Load_Parameters_db\n", "shutdown DB\n", "shutdown device\n",
                                  "shutdown sockets\n", "shutdown system\n", "Exit KWmon_Main\n"}))
      << c.output;
  std::string log = inst.read_file("err.log");
  EXPECT_TRUE(in_order(log, {"System started.", "KAPTR Device found.", "Shutdown System"})) << log;
  EXPECT_NE(last_line(log).find("Shutdown System"), std::string::npos) << log;
  EXPECT_EQ(inst.query_int("SELECT count(*) FROM XRef"), 0) << "a loop pass read a record";
}

// ---- start-up failures ------------------------------------------------------

struct registry_case {
  const char *name;
  std::string (*registry)(const temp_install &);
  const char *message;
};

void PrintTo(const registry_case &c, std::ostream *os) { *os << c.name; }

class RegistryFailure : public ::testing::TestWithParam<registry_case> {};

TEST_P(RegistryFailure, EndsStartUpWithItsMessageAndLogsNothing) {
  temp_install inst;
  ASSERT_TRUE(paths_are_private(inst));
  inst.write_registry(GetParam().registry(inst));
  auto c = child_process::start(monitor_binary(), {"-debug"}, inst.env());
  EXPECT_EQ(c.wait_exit(15000), 1) << c.output;
  EXPECT_NE(c.output.find(GetParam().message), std::string::npos) << c.output;
  EXPECT_EQ(c.output.find("System up."), std::string::npos) << c.output;
  EXPECT_EQ(c.output.find("shutdown"), std::string::npos) << c.output;
  EXPECT_EQ(inst.read_file("err.log"), "");
}

std::string registry_without_path(const temp_install &) {
  return "Windows Registry Editor Version 5.00\r\n\r\n"
         "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\KAPTR\\Parameters]\r\n"
         "\"Bind\"=\"\\\\Device\\\\eth0\"\r\n\r\n"
         "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\eth0\\Parameters\\Tcpip]\r\n"
         "\"IPAddress\"=\"198.51.100.1\"\r\n";
}

std::string registry_without_kaptr(const temp_install &) {
  return "Windows Registry Editor Version 5.00\r\n\r\n"
         "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\eth0\\Parameters\\Tcpip]\r\n"
         "\"IPAddress\"=\"198.51.100.1\"\r\n";
}

INSTANTIATE_TEST_SUITE_P(
    Registry, RegistryFailure,
    ::testing::Values(
        registry_case{"NoPath", registry_without_path, "Failed to find Install directory.\n"},
        registry_case{"NoKaptrKey", registry_without_kaptr,
                      "Failed to open KAPTR install parameters.\n"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(StartUpFailure, MissingStoreIsLoggedAndEndsStartUp) {
  temp_install inst(false);
  ASSERT_TRUE(paths_are_private(inst));
  auto c = child_process::start(monitor_binary(), {"-debug"}, inst.env());
  EXPECT_EQ(c.wait_exit(15000), 1) << c.output;
  std::string log = inst.read_file("err.log");
  EXPECT_TRUE(in_order(log, {"System started.",
                             "Error : Unable to find or open [" + inst.db_path + "]",
                             "Failed to Connect to database."}))
      << log;
  EXPECT_EQ(c.output.find("System up."), std::string::npos) << c.output;
  EXPECT_NE(c.output.find("Failed to Connect to database.\n"), std::string::npos) << c.output;
}

// An adapter address that is no IPv4 address gives no local network: the
// monitor starts without one and adds no mask row for it.
TEST(StartUp, AnAdapterWithoutAnAddressAddsNoLocalMask) {
  temp_install inst(true, "fe80::1");
  ASSERT_TRUE(paths_are_private(inst));
  auto c = child_process::start(monitor_binary(), {"-debug"}, inst.env());
  ASSERT_TRUE(c.wait_output("System up.\n", 15000)) << c.output;
  c.signal(SIGINT);
  EXPECT_EQ(c.wait_exit(20000), 1) << c.output;
  EXPECT_NE(inst.read_file("err.log").find("IP Address [ fe80::1 ] is not an IPv4 address."),
            std::string::npos);
  EXPECT_EQ(inst.query_int("SELECT COUNT(*) FROM IPLicMask"), 0);
}

TEST(Help, PrintsTheOptionsAndExitsAtOnce) {
  temp_install inst;
  ASSERT_TRUE(paths_are_private(inst));
  for (const char *option : {"-help", "--help", "/HELP"}) {
    SCOPED_TRACE(option);
    auto started = clock_type::now();
    auto c = child_process::start(monitor_binary(), {option}, inst.env());
    EXPECT_EQ(c.wait_exit(5000), 0) << c.output;
    EXPECT_LT(seconds_since(started), 2.0);
    EXPECT_EQ(c.output.rfind("Usage: ", 0), 0u) << c.output;
    for (const char *listed : {"-debug", "-install", "-remove", "-help"})
      EXPECT_NE(c.output.find(listed), std::string::npos) << listed;
  }
  EXPECT_EQ(inst.read_file("err.log"), "");
}

// ---- under systemd ----------------------------------------------------------

struct expected_report {
  const char *status;
  const char *extend_usec;  // "" when absent
  bool ready;
  bool stopping;
};

class ServiceMode : public ::testing::TestWithParam<int> {};

TEST_P(ServiceMode, ReportsEachStateAndStopsOnSignal) {
  temp_install inst;
  ASSERT_TRUE(paths_are_private(inst));
  notify_listener notify(inst.root + "/notify");
  auto env = inst.env();
  env.push_back("NOTIFY_SOCKET=" + notify.path);
  auto c = child_process::start(monitor_binary(), {}, env);

  std::vector<std::map<std::string, std::string>> reports;
  auto collect_until = [&](const char *key, const char *value, int timeout_ms) {
    auto end = clock_type::now() + std::chrono::milliseconds(timeout_ms);
    while (clock_type::now() < end) {
      auto r = notify.next(100);
      if (r.empty()) continue;
      reports.push_back(r);
      if (r.count(key) && r[key] == value) return true;
    }
    return false;
  };

  ASSERT_TRUE(collect_until("READY", "1", 15000)) << c.output;
  // Let start-up finish so that the stop meets the main loop.
  auto end = clock_type::now() + std::chrono::seconds(15);
  while (inst.read_file("err.log").find("System started.") == std::string::npos &&
         clock_type::now() < end)
    c.pump(50);
  c.pump(1000);

  c.signal(GetParam());
  ASSERT_TRUE(collect_until("STATUS", "Stopped", 30000)) << c.output;
  auto stopped_at = clock_type::now();
  EXPECT_EQ(c.wait_exit(15000), 1) << c.output;
  double after_stop = seconds_since(stopped_at);
  EXPECT_GE(after_stop, 2.5);
  EXPECT_LE(after_stop, 6.0);

  const expected_report want[] = {
      {"Starting (check point 1)", "3000000", false, false},
      {"Starting (check point 2)", "3000000", false, false},
      {"Running", "", true, false},
      {"Stopping (check point 1)", "4000000", false, true},
      {"Stopping (check point 1)", "5000000", false, true},
      {"Stopped", "", false, false},
  };
  ASSERT_EQ(reports.size(), std::size(want));
  for (size_t i = 0; i < reports.size(); i++) {
    auto &r = reports[i];
    SCOPED_TRACE("report " + std::to_string(i));
    EXPECT_EQ(r["STATUS"], want[i].status);
    EXPECT_EQ(r.count("EXTEND_TIMEOUT_USEC") ? r["EXTEND_TIMEOUT_USEC"] : "", want[i].extend_usec);
    EXPECT_EQ(r.count("READY") == 1, want[i].ready);
    EXPECT_EQ(r.count("STOPPING") == 1, want[i].stopping);
  }

  std::string log = inst.read_file("err.log");
  EXPECT_TRUE(in_order(log, {"System started.", "CtrL_service 1", "Service_Control_Stop",
                             "Shutdown System"}))
      << log;
  EXPECT_EQ(c.output.find("System up."), std::string::npos) << "printed outside the console modes";
}

INSTANTIATE_TEST_SUITE_P(StopSignals, ServiceMode, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto &info) {
                           return std::string(info.param == SIGTERM ? "SIGTERM" : "SIGINT");
                         });

// Without the service manager the dispatcher fails at once; anything but
// one of the three options, prefixed once, ends up there.
TEST(PlainStart, WaitsThreeSecondsAndExitsWithoutStarting) {
  const std::vector<std::vector<std::string>> arg_lists = {
      {}, {"--debug"}, {"debug"}, {"-debugx"}, {"-start"}, {"/"}};
  temp_install inst;
  ASSERT_TRUE(paths_are_private(inst));
  auto env = inst.env();
  env.push_back("NOTIFY_SOCKET=");  // an inherited one must not count

  std::vector<child_process> children;
  auto started = clock_type::now();
  for (const auto &args : arg_lists)
    children.push_back(child_process::start(monitor_binary(), args, env));
  for (size_t i = 0; i < children.size(); i++) {
    SCOPED_TRACE("case " + std::to_string(i));
    EXPECT_EQ(children[i].wait_exit(10000), 1);
    double took = seconds_since(started);
    EXPECT_GE(took, 2.5);
    EXPECT_LE(took, 6.0);
    EXPECT_EQ(children[i].output, "");
  }
  EXPECT_EQ(inst.read_file("err.log"), "");
}

}  // namespace
