#include "host/containment/security_center/os_integration.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "core/time/shared_timer.h"
#include "policy/apply/policy_response.h"
#include "policy/sections/config_sections.h"
#include "testing/clock_pump.h"
#include "testing/sandbox_fixture.h"
#include "testing/wait_for.h"
#include "winemu/base/clock.h"
#include "winemu/processes/process_control.h"
#include "winemu/registry/registry.h"
#include "winemu/security/process_identity.h"
#include "winemu/system/services/security_center.h"
#include "winemu/system/services/service_manager.h"
#include "winemu/wmi/com.h"

namespace {

class OSIntegrationTest : public tktest::SandboxFixture {
 protected:
  void SetUp() override {
    SandboxFixture::SetUp();
    winemu::ResetServiceManager();
    winemu::ResetSecurityCenter();
    OSIntegration::TEST_Reset();
  }
  void TearDown() override {
    OSIntegration::TEST_Reset();
    winemu::ResetSecurityCenter();
    winemu::ResetServiceManager();
    SandboxFixture::TearDown();
  }

  // One configuration run; the action's message and status.
  static std::string Configure(bool enabled, std::string* status = nullptr) {
    auto section = std::make_shared<PolicyConfig::OsIntegrationSection>();
    section->antivirusRegistration = enabled;
    PolicyConfig::ArtifactMap artifacts;
    Quorvel::QuorvelMap response;
    EXPECT_EQ(OSIntegration::OnConfiguration(section, artifacts, response), kStatusSuccess);
    if (status != nullptr) {
      *status = Response::GetActionStatus(response, Response::kConfigureAntivirusRegistration);
    }
    return response.ToJsonString();
  }
  static NimboStatus Request(uint32_t flags) {
    std::string body(4, '\0');
    for (size_t index = 0; index < 4; ++index) {
      body[index] = static_cast<char>((flags >> (8 * index)) & 0xFF);
    }
    std::string reply;
    return OSIntegration::OnAntivirusRequest(body, reply);
  }
  static void SetRegistryText(const char16_t* path, const char16_t* name, const char16_t* text) {
    winemu::HKEY key = nullptr;
    ASSERT_EQ(winemu::RegCreateKeyExW(winemu::HKEY_LOCAL_MACHINE, path, 0, nullptr, 0,
                                      winemu::KEY_ALL_ACCESS, nullptr, &key, nullptr),
              winemu::ERROR_SUCCESS);
    const std::u16string value(text);
    ASSERT_EQ(winemu::RegSetValueExW(key, name, 0, winemu::REG_SZ, value.c_str(),
                                     static_cast<winemu::DWORD>((value.size() + 1) * 2)),
              winemu::ERROR_SUCCESS);
    winemu::RegCloseKey(key);
  }
  static bool Registered() { return winemu::GetSecurityCenterState().registered; }
};

bool Has(const std::string& json, const std::string& text) {
  return json.find(text) != std::string::npos;
}

TEST_F(OSIntegrationTest, RegistersWhilePolicyWantsItAndUnregistersWhenItNoLongerDoes) {
  std::string status;
  EXPECT_TRUE(Has(Configure(false, &status), "Antivirus registration not requested"));
  EXPECT_EQ(status, "success");
  EXPECT_TRUE(Has(Configure(true, &status), "Antivirus registration enabled"));
  EXPECT_EQ(status, "success");
  ASSERT_TRUE(tktest::WaitFor([] { return Registered(); }));
  const winemu::SecurityCenterState registered = winemu::GetSecurityCenterState();
  EXPECT_EQ(registered.displayName, u"Tarnvik Security");
  EXPECT_FALSE(registered.remediationPath.empty());
  // Asked again: the running monitor is kept, and registers nothing twice.
  EXPECT_TRUE(Has(Configure(true), "Antivirus registration enabled"));
  EXPECT_TRUE(OSIntegration::IsMonitorRunning());
  EXPECT_TRUE(Has(Configure(false, &status), "Antivirus registration removed"));
  EXPECT_FALSE(OSIntegration::IsMonitorRunning());
  EXPECT_FALSE(Registered());
  EXPECT_EQ(winemu::GetSecurityCenterState().registerCalls, 1u);
}

TEST_F(OSIntegrationTest, RefusedOnServersAndWithoutProtectionWhenTheCheckIsOn) {
  SetRegistryText(u"SYSTEM\\CurrentControlSet\\Control\\ProductOptions", u"ProductType",
                  u"ServerNT");
  std::string status;
  EXPECT_TRUE(Has(Configure(true, &status), "Antivirus registration is not possible on servers"));
  EXPECT_EQ(status, "unsupported");
  EXPECT_FALSE(OSIntegration::IsMonitorRunning());

  SetRegistryText(u"SYSTEM\\CurrentControlSet\\Control\\ProductOptions", u"ProductType", u"WinNT");
  winemu::HKEY key = nullptr;
  ASSERT_EQ(winemu::RegCreateKeyExW(winemu::HKEY_LOCAL_MACHINE,
                                    u"SOFTWARE\\Microsoft\\Security Center\\Feature", 0, nullptr, 0,
                                    winemu::KEY_ALL_ACCESS, nullptr, &key, nullptr),
            winemu::ERROR_SUCCESS);
  const winemu::DWORD zero = 0;
  ASSERT_EQ(winemu::RegSetValueExW(key, u"DisableAvCheck", 0, winemu::REG_DWORD, &zero, 4),
            winemu::ERROR_SUCCESS);
  winemu::RegCloseKey(key);
  EXPECT_TRUE(Has(Configure(true, &status),
                  "PPL is required for antivirus registration, but Tarnvik Vodazere is not PPL"));
  EXPECT_EQ(status, "failure");
  EXPECT_FALSE(OSIntegration::IsMonitorRunning());

  // The protection is what the system answers for this process: a system
  // that does not know the protection class runs no protected service.
  winemu::ScopedProcessIdentity service(winemu::ProtectedServiceIdentity());
  winemu::SetProcessProtectionClassMissingForTesting(true);
  const std::string without_class = Configure(true, &status);
  winemu::SetProcessProtectionClassMissingForTesting(false);
  EXPECT_TRUE(Has(without_class,
                  "PPL is required for antivirus registration, but Tarnvik Vodazere is not PPL"));
  EXPECT_EQ(status, "failure");
  EXPECT_FALSE(OSIntegration::IsMonitorRunning());
}

// Each switch's flag word, answered with what the monitor did.
TEST_F(OSIntegrationTest, EachRequestIsAnsweredWithItsRealOutcome) {
  // The monitor's unbounded sleep is seen on the manual clock, so each
  // request finds it asleep.
  winemu::ScopedManualClock clock;
  EXPECT_EQ(Request(OSIntegration::kRequestUpdate), kStatusRequestedFeatureIsNotConfigured)
      << "no monitor runs";
  Configure(true);
  ASSERT_TRUE(tktest::WaitFor([] { return Registered(); }));
  struct Case {
    const char* what;
    uint32_t flags;
    winemu::HRESULT scripted_update;  // 0: none
    NimboStatus reply;
    bool registered_after;
  };
  const std::vector<Case> cases = {
      {"update", OSIntegration::kRequestUpdate, 0, kStatusSuccess, true},
      {"update the center refuses", OSIntegration::kRequestUpdate, winemu::E_FAIL,
       kStatusFailureInAnExternalSoftwareComponent, true},
      {"renew alone", OSIntegration::kRequestRenew, 0, kStatusSuccess, true},
      {"disable unregisters", OSIntegration::kRequestDisable, 0, kStatusSuccess, false},
      {"update while disabled", OSIntegration::kRequestUpdate, 0,
       kStatusFailureInAnExternalSoftwareComponent, false},
      {"enable registers again", OSIntegration::kRequestEnable, 0, kStatusSuccess, true},
      {"enable while registered", OSIntegration::kRequestEnable, 0, kStatusSuccess, true},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.what);
    // The monitor sleeps (without a deadline, or 5 s after a failed report).
    ASSERT_TRUE(tktest::WaitFor([] { return !winemu::ManualClock::WaitersForTesting().empty(); }));
    if (row.scripted_update != 0) {
      winemu::ScriptSecurityCenterResult(winemu::SecurityCenterCall::kUpdateStatus,
                                         row.scripted_update);
    }
    const winemu::SecurityCenterState before = winemu::GetSecurityCenterState();
    EXPECT_EQ(Request(row.flags), row.reply);
    const winemu::SecurityCenterState after = winemu::GetSecurityCenterState();
    EXPECT_EQ(after.registered, row.registered_after);
    if (row.flags == OSIntegration::kRequestRenew) {
      EXPECT_EQ(after.updateCalls, before.updateCalls);
      EXPECT_EQ(after.registerCalls, before.registerCalls);
    }
  }
  std::string reply;
  EXPECT_EQ(OSIntegration::OnAntivirusRequest(std::string(3, '\x04'), reply), kStatusInvalidInput);
}

// The Security Center's service stopped long after boot: the monitor keeps
// retrying every 5 seconds, the policy response says so, and once the
// service runs again the product is registered.
TEST_F(OSIntegrationTest, RetriesWhileTheSecurityCenterIsDownAndReportsIt) {
  winemu::ScopedManualClock clock;
  clock->Advance(700000);  // up more than 10 minutes
  winemu::SetEmulatedServiceState(u"wscsvc", winemu::SERVICE_STOPPED);
  Configure(true);
  // Report, retry (service down twice), report again: the failure is kept.
  ASSERT_TRUE(tktest::WaitFor([] { return winemu::GetSecurityCenterState().updateCalls >= 3; }));
  const uint64_t retry_at = clock->TickCount64() + 5000;
  ASSERT_TRUE(tktest::WaitForClockWaiter(retry_at));
  std::string status;
  EXPECT_TRUE(Has(Configure(true, &status),
                  "Attempted antivirus registration but failed, will continue to retry"));
  EXPECT_EQ(status, "failure");
  EXPECT_FALSE(Registered());
  winemu::SetEmulatedServiceState(u"wscsvc", winemu::SERVICE_RUNNING);
  clock->Advance(5000);
  ASSERT_TRUE(tktest::WaitFor([] { return Registered(); }));
  // Registered: the monitor sleeps without a deadline until woken.
  ASSERT_TRUE(tktest::WaitForClockWaiter(UINT64_MAX));
  EXPECT_TRUE(Has(Configure(true, &status), "Antivirus registration enabled"));
}

// The monitor's turns run on the shared timer's thread and leave no COM
// state there: another task of that thread may still take the apartment it
// needs, between turns and after the monitor's end.
TEST_F(OSIntegrationTest, TheMonitorLeavesNoComStateOnTheSharedThread) {
  Configure(true);
  ASSERT_TRUE(tktest::WaitFor([] { return Registered(); }));
  const auto apartment_on_timer = [] {
    std::atomic<bool> ran{false};
    std::atomic<winemu::HRESULT> result{winemu::E_FAIL};
    SharedTimer::TaskId probe = 0;
    EXPECT_EQ(SharedTimer::Process().Add(
                  "ComProbe", 3600000,
                  [&] {
                    result = winemu::CoInitializeEx(nullptr, winemu::COINIT_APARTMENTTHREADED);
                    if (result.load() >= 0) winemu::CoUninitialize();
                    ran = true;
                  },
                  &probe),
              kStatusSuccess);
    SharedTimer::Process().RunSoon(probe);
    EXPECT_TRUE(tktest::WaitFor([&] { return ran.load(); }));
    SharedTimer::Process().Remove(probe);
    return result.load();
  };
  // A request makes a turn with its own calls just before the probe.
  EXPECT_EQ(Request(OSIntegration::kRequestUpdate), kStatusSuccess);
  EXPECT_EQ(apartment_on_timer(), winemu::S_OK) << "a turn left its apartment on the thread";
  Configure(false);
  EXPECT_FALSE(Registered());
  EXPECT_EQ(apartment_on_timer(), winemu::S_OK) << "the end left its apartment on the thread";
}

// A stop before a reboot leaves the registration for the next start; a
// plugin stop otherwise unregisters.
TEST_F(OSIntegrationTest, PluginStopUnregistersUnlessARebootIsDue) {
  Configure(true);
  ASSERT_TRUE(tktest::WaitFor([] { return Registered(); }));
  OSIntegration::SetShutdownReason(2);
  OSIntegration::Stop();
  EXPECT_TRUE(Registered());
  OSIntegration::TEST_Reset();
  Configure(true);
  ASSERT_TRUE(tktest::WaitFor([] { return OSIntegration::IsMonitorRunning(); }));
  OSIntegration::Stop();
  EXPECT_FALSE(Registered());
  // After the plugin stop a new monitor leaves at once.
  Configure(true);
  ASSERT_TRUE(tktest::WaitFor([] { return !OSIntegration::IsMonitorRunning(); }));
}

}  // namespace
