// An own-process service whose program runs here is a real child of the
// manager: tarnvik-test-service reaches its dispatcher, gets the stop
// control, is started again by the failure actions, and ends with the
// manager's reset.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include "testing/sandbox_fixture.h"
#include "testing/wait_for.h"
#include "winemu/base/api_faults.h"
#include "winemu/base/clock.h"
#include "winemu/base/utf_codec.h"
#include "winemu/processes/processes.h"
#include "winemu/registry/registry.h"
#include "winemu/security/security_services.h"
#include "winemu/system/services/driver_service.h"
#include "winemu/system/services/service_manager.h"

namespace winemu {
namespace {

constexpr char16_t kName[] = u"TestChildService";

class ServiceManagerChildTest : public tktest::SandboxFixture {
 protected:
  void SetUp() override {
    SandboxFixture::SetUp();
    ResetServiceManager();
    marks_ = root_ + "/marks";
    std::filesystem::create_directories(marks_);
    manager_ = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(manager_, nullptr);
  }
  void TearDown() override {
    if (service_ != nullptr) (void)CloseServiceHandle(service_);
    (void)CloseServiceHandle(manager_);
    ResetServiceManager();
    ClearApiFaults();
    SandboxFixture::TearDown();
  }

  // The service, its image the test program (by its Z: path) and the marks
  // directory, then `extra`.
  void Create(const std::string& extra = std::string()) {
    WString program = u"Z:" + Utf8ToUtf16(TK_TEST_SERVICE_PATH);
    for (char16_t& c : program) {
      if (c == u'/') c = u'\\';
    }
    const WString image = u"\"" + program + u"\" " + Utf8ToUtf16(marks_) +
                          (extra.empty() ? WString() : u" " + Utf8ToUtf16(extra));
    service_ = CreateServiceW(manager_, kName, kName, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                              SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, image.c_str(), nullptr,
                              nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(service_, nullptr) << GetLastError();
  }
  void SetRestart(DWORD type, DWORD delay_ms, const char16_t* command = nullptr) {
    const SC_ACTION action{type, delay_ms};
    SERVICE_FAILURE_ACTIONSW actions{0xFFFFFFFF, nullptr, command, 1, &action};
    ASSERT_TRUE(ChangeServiceConfig2W(service_, SERVICE_CONFIG_FAILURE_ACTIONS, &actions));
  }
  SERVICE_STATUS_PROCESS Query() {
    SERVICE_STATUS_PROCESS status{};
    DWORD needed = 0;
    EXPECT_TRUE(QueryServiceStatusEx(service_, SC_STATUS_PROCESS_INFO,
                                     reinterpret_cast<uint8_t*>(&status), sizeof status, &needed));
    return status;
  }
  bool WaitForState(DWORD state) {
    return tktest::WaitFor([&] { return Query().dwCurrentState == state; });
  }
  std::string Mark(const std::string& kind, DWORD pid) {
    std::ifstream in(marks_ + "/" + kind + "-" + std::to_string(pid), std::ios::binary);
    return in ? std::string(std::istreambuf_iterator<char>(in), {}) : std::string("<none>");
  }
  static bool Gone(DWORD pid) { return kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH; }

  std::string marks_;
  SC_HANDLE manager_ = nullptr;
  SC_HANDLE service_ = nullptr;
};

TEST_F(ServiceManagerChildTest, RunsAsAChildThatTheStopReaches) {
  ASSERT_NO_FATAL_FAILURE(Create());
  const char16_t* arguments[] = {u"restarted"};
  ASSERT_TRUE(StartServiceW(service_, 1, arguments)) << GetLastError();
  // The start returns once the child reached its dispatcher.
  EXPECT_NE(Query().dwCurrentState, SERVICE_STOPPED);
  ASSERT_TRUE(WaitForState(SERVICE_RUNNING));
  const SERVICE_STATUS_PROCESS running = Query();
  const DWORD pid = running.dwProcessId;
  ASSERT_GT(pid, 0u);
  EXPECT_NE(pid, GetCurrentProcessId());
  EXPECT_EQ(running.dwControlsAccepted, SERVICE_ACCEPT_STOP);
  EXPECT_EQ(Mark("started", pid), "TestChildService\nrestarted\n");
  EXPECT_FALSE(StartServiceW(service_, 0, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_ALREADY_RUNNING);

  SERVICE_STATUS status{};
  ASSERT_TRUE(ControlService(service_, SERVICE_CONTROL_STOP, &status));
  EXPECT_NE(status.dwCurrentState, SERVICE_RUNNING);
  ASSERT_TRUE(WaitForState(SERVICE_STOPPED));
  EXPECT_EQ(Mark("stopped", pid), "");
  EXPECT_TRUE(Gone(pid)) << "the child was not reaped";
  EXPECT_EQ(Query().dwProcessId, 0u);
  EXPECT_EQ(ServiceRestartCount(kName), 0u);
  EXPECT_FALSE(ControlService(service_, SERVICE_CONTROL_STOP, &status));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_NOT_ACTIVE);
}

// A child that dies is started again only by a restart action.
TEST_F(ServiceManagerChildTest, AFailedChildIsRestartedByItsFailureAction) {
  struct Case {
    const char* what;
    bool restart;
  };
  for (const Case& row : {Case{"restart action", true}, Case{"no action", false}}) {
    SCOPED_TRACE(row.what);
    ResetServiceManager();
    if (service_ != nullptr) {
      (void)DeleteService(service_);
      (void)CloseServiceHandle(service_);
      service_ = nullptr;
    }
    ASSERT_NO_FATAL_FAILURE(Create());
    if (row.restart) {
      ASSERT_NO_FATAL_FAILURE(SetRestart(SC_ACTION_RESTART, 0));
    }
    ASSERT_TRUE(StartServiceW(service_, 0, nullptr)) << GetLastError();
    ASSERT_TRUE(WaitForState(SERVICE_RUNNING));
    const DWORD first = Query().dwProcessId;
    ASSERT_TRUE(SimulateServiceFailure(kName));
    if (row.restart) {
      ASSERT_TRUE(tktest::WaitFor([&] {
        const SERVICE_STATUS_PROCESS now = Query();
        return now.dwCurrentState == SERVICE_RUNNING && now.dwProcessId != first &&
               now.dwProcessId != 0;
      }));
      EXPECT_EQ(ServiceRestartCount(kName), 1u);
      EXPECT_TRUE(Gone(first));
      const DWORD second = Query().dwProcessId;
      EXPECT_EQ(Mark("started", second), "TestChildService\n");
      ASSERT_TRUE(ControlService(service_, SERVICE_CONTROL_STOP, nullptr));
      ASSERT_TRUE(WaitForState(SERVICE_STOPPED));
      EXPECT_TRUE(Gone(second));
    } else {
      ASSERT_TRUE(WaitForState(SERVICE_STOPPED));
      EXPECT_EQ(ServiceRestartCount(kName), 0u);
      EXPECT_TRUE(Gone(first));
    }
  }
}

// The restart command's delay runs on the installed clock.
TEST_F(ServiceManagerChildTest, ARestartWaitsForItsDelay) {
  ScopedManualClock clock;
  ASSERT_NO_FATAL_FAILURE(Create());
  const WString command = WString(u"sc.exe start ") + kName + u" restarted";
  ASSERT_NO_FATAL_FAILURE(SetRestart(SC_ACTION_RUN_COMMAND, 5000, command.c_str()));
  ASSERT_TRUE(StartServiceW(service_, 0, nullptr)) << GetLastError();
  ASSERT_TRUE(WaitForState(SERVICE_RUNNING));
  const DWORD first = Query().dwProcessId;
  const uint64_t due = clock->TickCount64() + 5000;
  ASSERT_TRUE(SimulateServiceFailure(kName));
  ASSERT_TRUE(tktest::WaitFor([&] {
    for (const ManualClock::Waiter& waiter : ManualClock::WaitersForTesting()) {
      if (waiter.deadline_ms == due) return true;
    }
    return false;
  }));
  EXPECT_EQ(ServiceRestartCount(kName), 0u);
  EXPECT_EQ(Query().dwCurrentState, SERVICE_START_PENDING);
  clock->Advance(5000);
  ASSERT_TRUE(tktest::WaitFor([&] {
    const SERVICE_STATUS_PROCESS now = Query();
    return now.dwCurrentState == SERVICE_RUNNING && now.dwProcessId != first;
  }));
  EXPECT_EQ(ServiceRestartCount(kName), 1u);
}

TEST_F(ServiceManagerChildTest, AProgramThatNeverReachesItsDispatcherFailsItsStart) {
  ASSERT_NO_FATAL_FAILURE(Create("--no-dispatcher"));
  EXPECT_FALSE(StartServiceW(service_, 0, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_REQUEST_TIMEOUT);
  EXPECT_EQ(Query().dwCurrentState, SERVICE_STOPPED);
  EXPECT_EQ(ServiceRestartCount(kName), 0u);
}

TEST_F(ServiceManagerChildTest, ADeletedRunningServiceGoesWhenItsChildEnds) {
  ASSERT_NO_FATAL_FAILURE(Create());
  ASSERT_TRUE(StartServiceW(service_, 0, nullptr)) << GetLastError();
  ASSERT_TRUE(WaitForState(SERVICE_RUNNING));
  const DWORD pid = Query().dwProcessId;
  ASSERT_TRUE(DeleteService(service_));
  EXPECT_FALSE(DeleteService(service_));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_MARKED_FOR_DELETE);
  ASSERT_TRUE(ControlService(service_, SERVICE_CONTROL_STOP, nullptr));
  const WString path = ServiceKeyPath(kName);
  ASSERT_TRUE(tktest::WaitFor([&] {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ | KEY_WOW64_64KEY, &key) !=
        ERROR_SUCCESS) {
      return true;
    }
    RegCloseKey(key);
    return false;
  }));
  EXPECT_TRUE(Gone(pid));
}

TEST_F(ServiceManagerChildTest, TheManagersResetEndsItsChildren) {
  ASSERT_NO_FATAL_FAILURE(Create());
  ASSERT_NO_FATAL_FAILURE(SetRestart(SC_ACTION_RESTART, 0));
  ASSERT_TRUE(StartServiceW(service_, 0, nullptr)) << GetLastError();
  ASSERT_TRUE(WaitForState(SERVICE_RUNNING));
  const DWORD pid = Query().dwProcessId;
  ResetServiceManager();
  EXPECT_TRUE(Gone(pid));
  EXPECT_EQ(ServiceRestartCount(kName), 0u);
}

// A child service another process started (here tarnvik-sc, a second
// manager) is seen running from this process, takes this process's stop
// through its control socket, and, deleted meanwhile, goes when it ends.
TEST_F(ServiceManagerChildTest, AnotherProcessesChildServiceIsSeenStoppedAndDeleted) {
  ASSERT_NO_FATAL_FAILURE(Create());
  int out[2];
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  const pid_t parent = getpid();
  const pid_t tool = fork();
  if (tool == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(126);
    dup2(out[1], 1);
    setenv("TARNVIK_SANDBOX_ROOT", root_.c_str(), 1);
    execl(TK_SERVICE_TOOL_PATH, TK_SERVICE_TOOL_PATH, "start", "TestChildService", nullptr);
    _exit(127);
  }
  ASSERT_GT(tool, 0);
  close(out[1]);
  std::string line;
  char c = 0;
  while (read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
  ASSERT_EQ(line.rfind("running ", 0), 0u) << line;
  const DWORD pid = static_cast<DWORD>(std::stoul(line.substr(8)));
  const SERVICE_STATUS_PROCESS seen = Query();
  EXPECT_EQ(seen.dwCurrentState, SERVICE_RUNNING);
  EXPECT_EQ(seen.dwProcessId, pid);
  EXPECT_FALSE(StartServiceW(service_, 0, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_ALREADY_RUNNING);
  ASSERT_TRUE(DeleteService(service_));
  SERVICE_STATUS status{};
  ASSERT_TRUE(ControlService(service_, SERVICE_CONTROL_STOP, &status));
  EXPECT_EQ(status.dwCurrentState, SERVICE_STOP_PENDING);
  ASSERT_TRUE(WaitForState(SERVICE_STOPPED));
  line.clear();
  while (read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
  EXPECT_EQ(line, "stopped 0");
  close(out[0]);
  int exit_status = 0;
  ASSERT_EQ(waitpid(tool, &exit_status, 0), tool);
  EXPECT_TRUE(WIFEXITED(exit_status) && WEXITSTATUS(exit_status) == 0);
  EXPECT_EQ(Mark("stopped", pid), "");
  HKEY key = nullptr;
  EXPECT_NE(RegOpenKeyExW(HKEY_LOCAL_MACHINE, ServiceKeyPath(kName).c_str(), 0,
                          KEY_READ | KEY_WOW64_64KEY, &key),
            ERROR_SUCCESS)
      << "the deleted service's record stayed";
}

}  // namespace
}  // namespace winemu
