// The service control layer in this process: helper programs, status
// notifications, unit files and the systemctl state mapping.
#include "platform/service_control.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "platform/paths.h"
#include "platform/process.h"
#include "service/fake_systemctl.h"
#include "support/temp_install.h"

namespace {

namespace fs = std::filesystem;

// ---- run_program ------------------------------------------------------------

TEST(RunProgram, ReturnsExitStatusAndCollectsOutput) {
  std::string out = "stale";
  EXPECT_EQ(run_program({"sh", "-c", "printf 'a\\nb'; exit 3"}, &out), 3);
  EXPECT_EQ(out, "a\nb");
  EXPECT_EQ(run_program({"/bin/true"}), 0);
}

TEST(RunProgram, PassesArgumentsWithoutAShell) {
  temp_install inst;
  std::string marker = inst.root + "/touched";
  std::string out;
  ASSERT_EQ(run_program({"echo", "$(touch " + marker + ")", "a;b", "*"}, &out), 0);
  EXPECT_EQ(out, "$(touch " + marker + ") a;b *\n");
  EXPECT_FALSE(fs::exists(marker));
}

TEST(RunProgram, ProgramThatCannotRunIsMinusOne) {
  EXPECT_EQ(run_program({"/nonexistent/systemctl"}), -1);
  EXPECT_EQ(run_program({"vantrel-no-such-program"}), -1);
  EXPECT_EQ(run_program({}), -1);
}

// The caller has its stop signals blocked; the helper must not inherit that.
TEST(RunProgram, HelperGetsSignalsWithDefaultActions) {
  sigset_t term, old;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &term, &old);
  int status = run_program({"sh", "-c", "kill -TERM $$; exit 0"});
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  EXPECT_EQ(status, 128 + SIGTERM);
}

// ---- status reports -----------------------------------------------------------

class StatusReport : public ::testing::Test {
 protected:
  temp_install inst;
  std::string path;
  int fd = -1;

  void SetUp() override {
    path = inst.root + "/notify";
    fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    setenv("NOTIFY_SOCKET", path.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("NOTIFY_SOCKET");
    if (fd >= 0) close(fd);
  }
  std::string next() const {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 1000) <= 0) return "<none>";
    char buf[1024];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    return n < 0 ? "<error>" : std::string(buf, static_cast<size_t>(n));
  }
};

TEST_F(StatusReport, EachStateBecomesItsNotification) {
  struct {
    uint32_t state, exit_code, check_point, wait_hint;
    const char *message;
  } cases[] = {
      {SERVICE_START_PENDING, 0, 1, 3000, "STATUS=Starting (check point 1)\nEXTEND_TIMEOUT_USEC=3000000"},
      {SERVICE_START_PENDING, 0, 2, 0, "STATUS=Starting (check point 2)"},
      {SERVICE_RUNNING, 0, 3, 0, "READY=1\nSTATUS=Running"},
      {SERVICE_STOP_PENDING, 0, 1, 4000,
       "STOPPING=1\nSTATUS=Stopping (check point 1)\nEXTEND_TIMEOUT_USEC=4000000"},
      {SERVICE_PAUSED, 0, 0, 0, "STATUS=Paused"},
      {SERVICE_PAUSE_PENDING, 0, 4, 0, "STATUS=Pausing (check point 4)"},
      {SERVICE_STOPPED, 0, 0, 1000, "STATUS=Stopped"},
      {SERVICE_STOPPED, 5, 0, 0, "STATUS=Stopped (exit code 5)"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(svc_report_status(c.state, 0, c.exit_code, c.check_point, c.wait_hint), 1);
    EXPECT_EQ(next(), c.message);
  }
  EXPECT_STREQ(std::getenv("NOTIFY_SOCKET"), path.c_str()) << "the environment must stay";
}

TEST_F(StatusReport, UndeliveredOrUnknownReportFails) {
  EXPECT_EQ(svc_report_status(99, 0, 0, 0, 0), 0);
  setenv("NOTIFY_SOCKET", (inst.root + "/nobody-listens").c_str(), 1);
  EXPECT_EQ(svc_report_status(SERVICE_RUNNING, 0, 0, 0, 0), 0);
  unsetenv("NOTIFY_SOCKET");
  EXPECT_EQ(svc_report_status(SERVICE_RUNNING, 0, 0, 0, 0), 0);
}

TEST(Dispatcher, OutsideSystemdFailsAtOnceAndNoHandlerRegisters) {
  unsetenv("NOTIFY_SOCKET");
  EXPECT_EQ(svc_start_dispatcher("Vantrel Monitor", [](int, char **) {}), 0);
  EXPECT_EQ(svc_register_handler("Vantrel Monitor", [](uint32_t) {}), 0);
}

// ---- service manager ------------------------------------------------------------

class ServiceManager : public ::testing::Test {
 protected:
  temp_install inst;
  fake_systemctl fake{inst};
  scm_handle *scm = nullptr;

  void SetUp() override {
    inst.apply_env();
    setenv("VANTREL_SYSTEMCTL", fake.path.c_str(), 1);
    // Nothing may reach the real unit folder.
    ASSERT_EQ(unit_dir(), inst.unit_dir);
    ASSERT_EQ(systemctl_path(), fake.path);
    scm = scm_open();
    ASSERT_NE(scm, nullptr);
  }
  void TearDown() override {
    scm_close(scm);
    // The variables point at this test's folder, which is about to go.
    for (const char *name : {"VANTREL_RUNTIME_DIR", "VANTREL_REGISTRY", "VANTREL_SYSTEM_DIR",
                             "VANTREL_UNIT_DIR", "VANTREL_MQ_PREFIX", "VANTREL_SYSTEMCTL"})
      unsetenv(name);
  }
  std::string unit_file(const char *unit) const { return inst.unit_dir + "/" + unit; }
};

TEST_F(ServiceManager, UnitValuesAreQuotedForSystemd) {
  // Locations with characters systemd would otherwise expand or split on.
  setenv("VANTREL_REGISTRY", "/srv/my \"reg\" 100%\\x.reg", 1);
  svc_handle *svc = svc_create(scm, "Vantrel 100% Monitor", "vt-quote.service", "/opt/v t/$HOME%i");
  ASSERT_NE(svc, nullptr);
  svc_close(svc);
  std::string text = read_whole_file(unit_file("vt-quote.service"));
  EXPECT_NE(text.find("\nDescription=Vantrel 100%% Monitor\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nExecStart=\"/opt/v t/$$HOME%%i\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nEnvironment=\"VANTREL_REGISTRY=/srv/my \\\"reg\\\" 100%%\\\\x.reg\"\n"),
            std::string::npos)
      << text;
}

TEST_F(ServiceManager, CreateRefusesWhatCannotBeWrittenSafely) {
  struct {
    const char *unit, *exec, *registry;
  } cases[] = {
      {"../escape.service", "/bin/prog", "/r.reg"},
      {"-h", "/bin/prog", "/r.reg"},
      {"vt-rel.service", "bin/prog", "/r.reg"},
      {"vt-nl.service", "/bin/prog\nExecStartPre=/bin/evil", "/r.reg"},
      {"vt-envnl.service", "/bin/prog", "/r.reg\nExecStartPre=/bin/evil"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.unit);
    setenv("VANTREL_REGISTRY", c.registry, 1);
    EXPECT_EQ(svc_create(scm, "Vantrel Monitor", c.unit, c.exec), nullptr);
  }
  EXPECT_TRUE(fs::is_empty(inst.unit_dir));
  EXPECT_FALSE(fs::exists(inst.root + "/escape.service"));
  EXPECT_EQ(fake.calls(), "");
}

TEST_F(ServiceManager, ActiveStateMapsToServiceState) {
  svc_handle *svc = svc_create(scm, "Vantrel Monitor", "vt-map.service", "/bin/prog");
  ASSERT_NE(svc, nullptr);
  struct {
    const char *active;
    int read;
    uint32_t state;
  } cases[] = {
      {"activating", 1, SERVICE_START_PENDING}, {"active", 1, SERVICE_RUNNING},
      {"reloading", 1, SERVICE_RUNNING},        {"deactivating", 1, SERVICE_STOP_PENDING},
      {"inactive", 1, SERVICE_STOPPED},         {"failed", 1, SERVICE_STOPPED},
      {"mystery", 0, 0},                        {"", 0, 0},
  };
  fake.set_stop("deactivating", 100);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.active);
    fake.set_state(c.active);
    uint32_t state = 0;
    EXPECT_EQ(svc_query_state(svc, &state), c.read);
    if (c.read) {
      EXPECT_EQ(state, c.state);
    }
  }
  svc_close(svc);
}

TEST_F(ServiceManager, StopIsRefusedUnlessTheUnitIsActive) {
  svc_handle *svc = svc_create(scm, "Vantrel Monitor", "vt-stop.service", "/bin/prog");
  ASSERT_NE(svc, nullptr);
  for (const char *idle : {"inactive", "failed"}) {
    fake.set_state(idle);
    EXPECT_EQ(svc_control_stop(svc), 0) << idle;
  }
  EXPECT_EQ(fake.calls().find("stop --no-block"), std::string::npos);
  fake.set_state("active");
  EXPECT_EQ(svc_control_stop(svc), 1);
  EXPECT_EQ(fake.state(), "deactivating");
  fake.set_state("active");
  fake.fail("stop");
  EXPECT_EQ(svc_control_stop(svc), 0);
  svc_close(svc);
}

TEST_F(ServiceManager, OpenFollowsLoadStateAndStartUsesNoBlock) {
  EXPECT_EQ(svc_open(scm, "vt-open.service"), nullptr);
  write_whole_file(unit_file("vt-open.service"), "[Service]\n");
  svc_handle *svc = svc_open(scm, "vt-open.service");
  ASSERT_NE(svc, nullptr);
  EXPECT_EQ(svc_start(svc), 1);
  EXPECT_EQ(fake.state(), "active");
  EXPECT_NE(fake.calls().find("start --no-block vt-open.service\n"), std::string::npos);
  EXPECT_EQ(svc_delete(svc), 1);
  EXPECT_FALSE(fs::exists(unit_file("vt-open.service")));
  EXPECT_EQ(svc_delete(svc), 0) << "a unit file already gone";
  svc_close(svc);
  fake.fail("show");
  write_whole_file(unit_file("vt-open.service"), "[Service]\n");
  EXPECT_EQ(svc_open(scm, "vt-open.service"), nullptr);
}

}  // namespace
