// "run" as a service of the emulated service control manager and as a
// console program.
#include "service/service_host.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "policy/sections/operation/qa_section.h"
#include "service/endpoint_core.h"
#include "winemu/system/console/console_control.h"
#include "winemu/system/services/service_control.h"

namespace {

using winemu::SERVICE_STATUS;

std::atomic<NimboStatus> g_run_result{kStatusSuccess};
std::atomic<bool> g_wait_for_stop{true};
std::string g_digest_in_run;  // the QA credential digest the core run saw

// Stands in for the core run: waits for the stop request, then returns the
// configured status.
NimboStatus FakeCoreRun() {
  g_digest_in_run = QA::CredentialDigest();
  if (g_wait_for_stop) {
    Mutex::WakeableWait& stop = EndpointCore::StopObject();
    while (!stop.IsStopRequested()) (void)stop.WaitMilliseconds(0xFFFFFFFF);
  }
  return g_run_result.load();
}

class ServiceHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    winemu::ResetServiceControl();
    EndpointCore::SetStopObjectForTesting(&stop_);
    ServiceFunctions::SetCoreRunForTesting(&FakeCoreRun);
    g_run_result.store(kStatusSuccess);
    g_wait_for_stop = true;
  }
  void TearDown() override {
    ServiceFunctions::SetCoreRunForTesting(nullptr);
    ServiceFunctions::SetStopControlHookForTesting(nullptr);
    EndpointCore::SetStopObjectForTesting(nullptr);
    winemu::ResetServiceControl();
  }

  void LaunchAsService() {
    winemu::SetServiceLaunch(winemu::ServiceLaunch{u"TarnvikEndpoint", {}});
  }

  Mutex::WakeableWait stop_;
};

TEST_F(ServiceHostTest, StopControlReportsStopPendingThenStopped) {
  LaunchAsService();
  NimboStatus status = kStatusInvalidInput;
  std::thread run([&] { status = ServiceFunctions::RunService(); });
  ASSERT_TRUE(winemu::WaitForServiceStatusReport(winemu::SERVICE_RUNNING, 60000));

  // Interrogate re-reports the state; pre-shutdown is not accepted.
  EXPECT_EQ(winemu::SendServiceControl(winemu::SERVICE_CONTROL_INTERROGATE), 0u);
  EXPECT_EQ(winemu::SendServiceControl(winemu::SERVICE_CONTROL_PRESHUTDOWN),
            winemu::ERROR_INVALID_SERVICE_CONTROL);
  EXPECT_FALSE(stop_.IsStopRequested());
  EXPECT_EQ(winemu::SendServiceControl(winemu::SERVICE_CONTROL_STOP), 0u);
  run.join();
  EXPECT_EQ(status, kStatusSuccess);

  // The handler's stop pending precedes the stop, so the service main
  // reports only stopped after it.
  const std::vector<SERVICE_STATUS> reports = winemu::ServiceStatusReports();
  ASSERT_EQ(reports.size(), 5u);
  EXPECT_EQ(reports[0].dwCurrentState, winemu::SERVICE_START_PENDING);
  EXPECT_EQ(reports[0].dwControlsAccepted, 0u);
  EXPECT_EQ(reports[1].dwCurrentState, winemu::SERVICE_RUNNING);
  EXPECT_EQ(reports[1].dwControlsAccepted, 5u);
  EXPECT_EQ(reports[1].dwCheckPoint, 0u);
  EXPECT_EQ(reports[2].dwCurrentState, winemu::SERVICE_RUNNING);  // the interrogate
  EXPECT_EQ(reports[3].dwCurrentState, winemu::SERVICE_STOP_PENDING);
  EXPECT_EQ(reports[3].dwCheckPoint, reports[0].dwCheckPoint + 1);
  EXPECT_EQ(reports[4].dwCurrentState, winemu::SERVICE_STOPPED);
  EXPECT_EQ(reports[4].dwWin32ExitCode, 0u);
  EXPECT_EQ(reports[4].dwServiceSpecificExitCode, 0u);
  for (const SERVICE_STATUS& report : reports) {
    EXPECT_EQ(report.dwServiceType, winemu::SERVICE_WIN32_OWN_PROCESS);
  }
  SERVICE_STATUS record{};
  ASSERT_TRUE(winemu::QueryServiceStatusRecord(u"TarnvikEndpoint", &record));
  EXPECT_EQ(record.dwCurrentState, winemu::SERVICE_STOPPED);
}

TEST_F(ServiceHostTest, StopControlOvertakenByTheServiceStoppingLeavesStoppedLast) {
  // The core run ends on its own (a stop from the command channel) while a
  // stop control is on its way: the service main reports stop pending and
  // stopped before the handler gets to report.
  LaunchAsService();
  ServiceFunctions::SetStopControlHookForTesting([] {
    EndpointCore::RequestStop();
    ASSERT_TRUE(winemu::WaitForServiceStatusReport(winemu::SERVICE_STOPPED, 60000));
  });
  std::thread run([] { (void)ServiceFunctions::RunService(); });
  ASSERT_TRUE(winemu::WaitForServiceStatusReport(winemu::SERVICE_RUNNING, 60000));
  EXPECT_EQ(winemu::SendServiceControl(winemu::SERVICE_CONTROL_STOP), 0u);
  run.join();

  const std::vector<SERVICE_STATUS> reports = winemu::ServiceStatusReports();
  ASSERT_EQ(reports.size(), 4u);
  EXPECT_EQ(reports[2].dwCurrentState, winemu::SERVICE_STOP_PENDING);
  EXPECT_EQ(reports[3].dwCurrentState, winemu::SERVICE_STOPPED);
  SERVICE_STATUS record{};
  ASSERT_TRUE(winemu::QueryServiceStatusRecord(u"TarnvikEndpoint", &record));
  EXPECT_EQ(record.dwCurrentState, winemu::SERVICE_STOPPED);
}

TEST_F(ServiceHostTest, FailedCoreRunEndsWithServiceSpecificError) {
  LaunchAsService();
  g_wait_for_stop = false;
  g_run_result.store(kStatusNotPermitted);
  EXPECT_EQ(ServiceFunctions::RunService(), kStatusNotPermitted);
  const std::vector<SERVICE_STATUS> reports = winemu::ServiceStatusReports();
  ASSERT_EQ(reports.size(), 4u);
  EXPECT_EQ(reports[2].dwCurrentState, winemu::SERVICE_STOP_PENDING);
  EXPECT_EQ(reports[3].dwCurrentState, winemu::SERVICE_STOPPED);
  EXPECT_EQ(reports[3].dwWin32ExitCode, winemu::ERROR_SERVICE_SPECIFIC_ERROR);
  EXPECT_EQ(static_cast<int32_t>(reports[3].dwServiceSpecificExitCode), kStatusNotPermitted);
}

TEST_F(ServiceHostTest, DeviceEventReachesTheRegisteredSourceOnly) {
  static std::atomic<uint32_t> seen_type{0};
  LaunchAsService();
  std::thread run([] { (void)ServiceFunctions::RunService(); });
  ASSERT_TRUE(winemu::WaitForServiceStatusReport(winemu::SERVICE_RUNNING, 60000));
  DeviceNotification::State& devices = DeviceNotification::GetState();
  // Before the source registered: only a re-report.
  EXPECT_EQ(winemu::SendServiceControl(winemu::SERVICE_CONTROL_DEVICEEVENT, 0x8000), 0u);
  EXPECT_NE(devices.recipient, 0u);
  {
    Mutex::LockGuard hold(devices.lock);
    devices.callback = [](uint32_t type, void*) { seen_type = type; };
  }
  EXPECT_EQ(winemu::SendServiceControl(winemu::SERVICE_CONTROL_DEVICEEVENT, 0x8004), 0u);
  EXPECT_EQ(seen_type.load(), 0x8004u);
  {
    Mutex::LockGuard hold(devices.lock);
    devices.callback = nullptr;
  }
  EXPECT_EQ(winemu::SendServiceControl(winemu::SERVICE_CONTROL_SHUTDOWN), 0u);
  run.join();
}

TEST_F(ServiceHostTest, ConsoleRunStopsOnCtrlCOnly) {
  // Not launched by the manager: the dispatcher fails and the core run runs
  // in the console with the console handler installed.
  NimboStatus status = kStatusInvalidInput;
  std::thread run([&] { status = ServiceFunctions::RunService(); });
  // Ctrl+Break and closing the console are left to the system.
  while (!winemu::DispatchConsoleCtrlEvent(winemu::CTRL_C_EVENT)) std::this_thread::yield();
  EXPECT_FALSE(Main::ConsoleCtrlHandler(winemu::CTRL_BREAK_EVENT));
  EXPECT_FALSE(Main::ConsoleCtrlHandler(winemu::CTRL_CLOSE_EVENT));
  run.join();
  EXPECT_EQ(status, kStatusSuccess);
  EXPECT_TRUE(stop_.IsStopRequested());
  EXPECT_TRUE(winemu::ServiceStatusReports().empty());
  // The handler is gone once the run ended.
  EXPECT_FALSE(winemu::DispatchConsoleCtrlEvent(winemu::CTRL_C_EVENT));
}

// The local run's test credential reaches the QA hooks only in the
// sandboxed console run of `make run`; the service the manager starts, and
// a console run on the host itself, keep the built-in digest.
TEST_F(ServiceHostTest, TheLocalRunCredentialCountsOnlyInASandboxedConsoleRun) {
  const std::string digest(64, 'a');
  const char* previous_root = std::getenv("TARNVIK_SANDBOX_ROOT");
  const std::string saved_root = previous_root != nullptr ? previous_root : "";
  g_wait_for_stop = false;
  const struct {
    const char* name;
    bool service;
    bool sandboxed;
    std::string want;
  } cases[] = {
      {"the sandboxed console run", false, true, digest},
      {"the service in a sandbox", true, true, std::string(QA::kDefaultCredentialDigest)},
      {"a console run on the host", false, false, std::string(QA::kDefaultCredentialDigest)},
  };
  ::setenv("TARNVIK_QA_CREDENTIAL_DIGEST", digest.c_str(), 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    winemu::ResetServiceControl();
    if (c.service) LaunchAsService();
    if (c.sandboxed) {
      ::setenv("TARNVIK_SANDBOX_ROOT", "/tmp/sandbox-of-the-run", 1);
    } else {
      ::unsetenv("TARNVIK_SANDBOX_ROOT");
    }
    g_digest_in_run.clear();
    EXPECT_EQ(ServiceFunctions::RunService(), kStatusSuccess);
    EXPECT_EQ(g_digest_in_run, c.want);
    EXPECT_EQ(QA::CredentialDigest(), QA::kDefaultCredentialDigest);
  }
  ::unsetenv("TARNVIK_QA_CREDENTIAL_DIGEST");
  if (previous_root != nullptr) {
    ::setenv("TARNVIK_SANDBOX_ROOT", saved_root.c_str(), 1);
  } else {
    ::unsetenv("TARNVIK_SANDBOX_ROOT");
  }
}

}  // namespace
