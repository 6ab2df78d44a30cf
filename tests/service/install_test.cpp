// "-install" and "-remove" end to end, against the test's unit folder and a
// stand-in systemctl.
#include <systemd/sd-daemon.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/paths.h"
#include "service/fake_systemctl.h"
#include "support/monitor_process.h"
#include "support/temp_install.h"

namespace {

namespace fs = std::filesystem;

std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool has_line(const std::vector<std::string> &lines, const std::string &line) {
  for (const auto &l : lines)
    if (l == line) return true;
  return false;
}

class ServiceInstall : public ::testing::Test {
 protected:
  temp_install inst;
  fake_systemctl fake{inst};

  void SetUp() override {
    // Nothing may reach the real unit folder: this process runs the same
    // path code as the children.
    unsetenv("VANTREL_SYSTEMCTL");
    inst.apply_env();
    ASSERT_EQ(unit_dir(), inst.unit_dir);
  }

  std::string unit_path() const { return inst.unit_dir + "/vantrel-monitor.service"; }

  struct result {
    int code;
    std::string output;
  };
  result run(const std::string &option, bool with_systemctl = true) {
    auto env = inst.env();
    if (with_systemctl) env.push_back(fake.env());
    auto c = child_process::start(monitor_binary(), {option}, env);
    int code = c.wait_exit(30000);
    return {code, c.output};
  }
};

TEST_F(ServiceInstall, WritesDemandStartNotifyUnitAndReloads) {
  auto r = run("/Install");
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.output, "Vantrel Monitor installed.\n");

  auto unit = lines_of(read_whole_file(unit_path()));
  for (const char *want :
       {"[Unit]", "Description=Vantrel Monitor", "After=network-online.target",
        "Wants=network-online.target", "[Service]", "Type=notify", "SuccessExitStatus=1"})
    EXPECT_TRUE(has_line(unit, want)) << want;
  EXPECT_TRUE(has_line(unit, "ExecStart=" + fs::canonical(monitor_binary()).string()));
  EXPECT_FALSE(has_line(unit, "[Install]"));
  // The service gets the locations the installer used.
  for (const std::string &var :
       {"VANTREL_RUNTIME_DIR=" + inst.runtime_dir, "VANTREL_REGISTRY=" + inst.registry,
        "VANTREL_SYSTEM_DIR=" + inst.system_dir, "VANTREL_MQ_PREFIX=" + inst.mq_prefix})
    EXPECT_TRUE(has_line(unit, "Environment=\"" + var + "\"")) << var;
  EXPECT_EQ(fake.calls(), "daemon-reload\n");
}

TEST_F(ServiceInstall, SecondInstallFailsAndKeepsTheFirstUnit) {
  ASSERT_EQ(run("-install").output, "Vantrel Monitor installed.\n");
  std::string first = read_whole_file(unit_path());
  auto r = run("-INSTALL");
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.output, "Create Service failed.\n");
  EXPECT_EQ(read_whole_file(unit_path()), first);
  EXPECT_EQ(fake.calls(), "daemon-reload\n");
}

TEST_F(ServiceInstall, FailedReloadLeavesNoUnitBehind) {
  fake.fail("daemon-reload");
  EXPECT_EQ(run("-install").output, "Create Service failed.\n");
  EXPECT_FALSE(fs::exists(unit_path()));
}

TEST_F(ServiceInstall, RemovingAServiceNotInstalledFails) {
  auto r = run("-remove");
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.output, "OpenService Failed.\n");
  EXPECT_EQ(fake.calls().find("stop"), std::string::npos);
}

TEST_F(ServiceInstall, WithoutAServiceManagerNothingIsDone) {
  if (sd_booted() > 0) GTEST_SKIP() << "systemd runs this machine";
  auto r = run("-install", false);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.output, "Open Service Manager Failed.\n");
  EXPECT_FALSE(fs::exists(unit_path()));
  // Remove says nothing when the manager cannot be opened.
  r = run("-remove", false);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.output, "");
}

struct remove_case {
  const char *name;
  const char *state;     // ActiveState before the remove
  const char *stop_to;   // what a stop turns it into
  int pending_queries;   // further queries that still see "deactivating"
  bool reload_fails;
  const char *output;
};

void PrintTo(const remove_case &c, std::ostream *os) { *os << c.name; }

class ServiceRemove : public ServiceInstall, public ::testing::WithParamInterface<remove_case> {};

TEST_P(ServiceRemove, StopsWhenRunningThenDeletesTheUnit) {
  const remove_case &rc = GetParam();
  ASSERT_EQ(run("-install").output, "Vantrel Monitor installed.\n");
  fake.set_state(rc.state);
  fake.set_stop(rc.stop_to, rc.pending_queries);
  if (rc.reload_fails) fake.fail("daemon-reload");

  auto r = run("/remove");
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.output, rc.output);
  EXPECT_FALSE(fs::exists(unit_path()));

  bool running = std::string(rc.state) == "active" || std::string(rc.state) == "activating";
  std::string calls = fake.calls();
  EXPECT_EQ(calls.find("stop --no-block vantrel-monitor.service\n") != std::string::npos, running)
      << calls;
  // The unit's removal is followed by a reload (the first one is install's).
  EXPECT_GE(calls.rfind("daemon-reload\n"), calls.find("show -p LoadState vantrel-monitor.service"))
      << calls;
}

INSTANTIATE_TEST_SUITE_P(
    States, ServiceRemove,
    ::testing::Values(
        remove_case{"Stopped", "inactive", "deactivating", 0, false, "Vantrel Monitor removed.\n"},
        remove_case{"Failed", "failed", "deactivating", 0, false, "Vantrel Monitor removed.\n"},
        remove_case{"Running", "active", "deactivating", 2, false,
                    "Stopping Vantrel Monitor ..\nVantrel Monitor Stopped.\n"
                    "Vantrel Monitor removed.\n"},
        remove_case{"Starting", "activating", "deactivating", 0, false,
                    "Stopping Vantrel Monitor \nVantrel Monitor Stopped.\n"
                    "Vantrel Monitor removed.\n"},
        remove_case{"StopHasNoEffect", "active", "active", 0, false,
                    "Stopping Vantrel Monitor \nVantrel Monitor faied to stop.\n"
                    "Vantrel Monitor removed.\n"},
        // The unit file is gone, so the service is removed; the stale
        // reload is only reported.
        remove_case{"ReloadFails", "inactive", "deactivating", 0, true,
                    "systemctl daemon-reload failed; systemd still lists "
                    "vantrel-monitor.service until reloaded\n"
                    "Vantrel Monitor removed.\n"}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
