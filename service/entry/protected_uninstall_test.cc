// The preparation of a launch-protected agent service for its uninstall,
// against the local command server in this process: nothing for an
// unprotected service, else the stopped service started and the uninstall
// command sent, its status judged.
#include "service/entry/protected_uninstall.h"

#include <gtest/gtest.h>

#include <atomic>

#include "install/services/service_settings.h"
#include "platform/security/service_manager.h"
#include "platform/security/service_protection.h"
#include "service/service_comms.h"
#include "service/service_comms_lib.h"
#include "testing/sandbox_fixture.h"
#include "winemu/base/api_faults.h"
#include "winemu/security/security_services.h"
#include "winemu/system/services/service_manager.h"

namespace {

std::atomic<int> g_uninstall_calls{0};
std::atomic<int32_t> g_uninstall_answer{0};

NimboStatus ScriptedUninstall(const std::string& /*request*/, std::string& reply) {
  reply.clear();
  ++g_uninstall_calls;
  return static_cast<NimboStatus>(g_uninstall_answer.load());
}

class ProtectedUninstallTest : public tktest::SandboxFixture {
 protected:
  void SetUp() override {
    SandboxFixture::SetUp();
    winemu::ResetServiceManager();
    winemu::ClearApiFaults();
    Service::TEST_ResetProcessProtected();
    ASSERT_EQ(ServiceComms::RegisterHandler(ServiceComms::kCommandUninstall, &ScriptedUninstall),
              0);
    ASSERT_EQ(ServiceComms::PluginStart(), 0);
    // As the process entry stores it.
    Util::SetPipeNameFilePath(ServiceCommsLib::GetPipeNameFilePath());
    ASSERT_EQ(Service::CreateAutoStartService(
                  StringLib::Unicode(u"\"C:\\Program Files\\x\\tarnvik-endpoint.exe\" run"),
                  StringLib::Unicode(Util::kEndpointServiceName),
                  StringLib::Unicode(u"Tarnvik Vodazere")),
              kStatusSuccess);
  }
  void TearDown() override {
    ServiceComms::PluginStop();
    (void)ServiceComms::UnregisterHandler(ServiceComms::kCommandUninstall);
    Util::SetPipeNameFilePath(WString());
    winemu::ClearApiFaults();
    winemu::ResetServiceManager();
    Service::TEST_ResetProcessProtected();
    SandboxFixture::TearDown();
  }
  static void Protect(winemu::DWORD level) {
    winemu::SC_HANDLE service = nullptr;
    ASSERT_EQ(Service::OpenServiceByName(Util::kEndpointServiceName, winemu::SERVICE_CHANGE_CONFIG,
                                         service),
              kStatusSuccess);
    winemu::SERVICE_LAUNCH_PROTECTED_INFO info{level};
    EXPECT_TRUE(
        winemu::ChangeServiceConfig2W(service, winemu::SERVICE_CONFIG_LAUNCH_PROTECTED, &info));
    (void)winemu::CloseServiceHandle(service);
  }
  static winemu::DWORD State() {
    winemu::SERVICE_STATUS_PROCESS status{};
    EXPECT_EQ(Service::QueryStatusByName(StringLib::Unicode(Util::kEndpointServiceName), status),
              kStatusSuccess);
    return status.dwCurrentState;
  }
};

TEST_F(ProtectedUninstallTest, AnUnprotectedServiceNeedsNothing) {
  g_uninstall_calls = 0;
  EXPECT_EQ(Util::PrepareProtectedServiceForUninstall(), kStatusSuccess);
  EXPECT_EQ(g_uninstall_calls.load(), 0);
  EXPECT_EQ(State(), winemu::SERVICE_STOPPED);
}

TEST_F(ProtectedUninstallTest, AProtectedServiceIsStartedAndToldToDropItsProtection) {
  Protect(winemu::SERVICE_LAUNCH_PROTECTED_ANTIMALWARE_LIGHT);
  const struct {
    NimboStatus answer;
    NimboStatus expected;
  } cases[] = {
      {kStatusSuccess, kStatusSuccess},
      {kStatusNotRunningAsPPL, kStatusSuccess},
      {kStatusFailureInAnExternalSoftwareComponent, kStatusFailureInAnExternalSoftwareComponent},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.answer));
    g_uninstall_calls = 0;
    g_uninstall_answer = c.answer;
    EXPECT_EQ(Util::PrepareProtectedServiceForUninstall(), c.expected);
    EXPECT_EQ(g_uninstall_calls.load(), 1);
    // The first case started the stopped service; later ones find it running.
    EXPECT_EQ(State(), winemu::SERVICE_RUNNING);
  }
  // A start refused for another reason than a running service.
  winemu::SetEmulatedServiceState(Util::kEndpointServiceName, winemu::SERVICE_STOPPED);
  winemu::SetApiFault("StartService", "TarnvikEndpoint", winemu::ERROR_ACCESS_DENIED, 1);
  g_uninstall_calls = 0;
  EXPECT_EQ(Util::PrepareProtectedServiceForUninstall(), kStatusStartFailed);
  EXPECT_EQ(g_uninstall_calls.load(), 0);
}

// The command goes through the pipe-name file path the entry stored, and
// through no other: without one the service is not even started.
TEST_F(ProtectedUninstallTest, TheCommandGoesThroughTheStoredPipeNameFilePath) {
  Protect(winemu::SERVICE_LAUNCH_PROTECTED_ANTIMALWARE_LIGHT);
  g_uninstall_calls = 0;
  g_uninstall_answer = kStatusSuccess;
  Util::SetPipeNameFilePath(WString());
  EXPECT_EQ(Util::PrepareProtectedServiceForUninstall(), kStatusInvalidParameter);
  EXPECT_EQ(g_uninstall_calls.load(), 0);
  EXPECT_EQ(State(), winemu::SERVICE_STOPPED);
  Util::SetPipeNameFilePath(ServiceCommsLib::GetPipeNameFilePath());
  EXPECT_EQ(Util::PrepareProtectedServiceForUninstall(), kStatusSuccess);
  EXPECT_EQ(g_uninstall_calls.load(), 1);
}

}  // namespace
