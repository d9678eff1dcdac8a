#include "platform/security/service_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/logging/logging.h"
#include "platform/security/service_protection.h"
#include "testing/sandbox_fixture.h"
#include "winemu/base/api_faults.h"
#include "winemu/processes/process_control.h"
#include "winemu/processes/processes.h"
#include "winemu/registry/registry.h"
#include "winemu/security/process_identity.h"
#include "winemu/security/tokens.h"
#include "winemu/system/services/driver_service.h"
#include "winemu/system/services/service_manager.h"

namespace {

using Service::ServiceConfig;
using StringLib::Unicode;

class ServiceManagerTest : public tktest::SandboxFixture {
 protected:
  void SetUp() override {
    SandboxFixture::SetUp();
    winemu::ResetServiceManager();
    winemu::ClearApiFaults();
  }
  void TearDown() override {
    winemu::ClearApiFaults();
    winemu::ResetServiceManager();
    SandboxFixture::TearDown();
  }

  static ServiceConfig Config(const char16_t* name,
                              uint32_t type = winemu::SERVICE_WIN32_OWN_PROCESS) {
    ServiceConfig config;
    config.serviceName = Unicode(name);
    config.displayName = Unicode(u"Display");
    config.binaryPath = Unicode(u"C:\\Program Files\\Tarnvik\\tarnvik-endpoint.exe run");
    config.desiredAccess = winemu::SERVICE_ALL_ACCESS;
    config.serviceType = type;
    config.startType = winemu::SERVICE_AUTO_START;
    config.errorControl = winemu::SERVICE_ERROR_NORMAL;
    return config;
  }
  static void Create(const char16_t* name) {
    ASSERT_EQ(Service::CreateServiceFromConfig(Config(name), true), kStatusSuccess);
  }
  static bool HasValue(const char16_t* name, const char16_t* value) {
    winemu::DWORD size = 0;
    return winemu::RegGetValueW(winemu::HKEY_LOCAL_MACHINE, winemu::ServiceKeyPath(name).c_str(),
                                value, winemu::RRF_RT_ANY, nullptr, nullptr,
                                &size) == winemu::ERROR_SUCCESS;
  }
};

uint32_t RecordedError() {
  int found = 0;
  const uint32_t code = Logging::GetThreadSystemStatus(&found);
  return found != 0 ? code : 0;
}

// Every operation's failure maps to one status, and the Windows error that
// tells causes apart is recorded for the thread.
TEST_F(ServiceManagerTest, StatusMappingOfEveryOperation) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::function<NimboStatus()> act;
    NimboStatus status;
    uint32_t recorded;  // 0: not checked
  };
  const Unicode svc(u"TkSvc");
  const auto query = [svc] {
    winemu::SERVICE_STATUS_PROCESS status;
    return Service::QueryStatusByName(svc, status);
  };
  const auto start = [svc] { return Service::StartServiceAndWait(svc); };
  const auto create = [] { return Service::CreateServiceFromConfig(Config(u"TkSvc"), false); };
  const std::vector<Case> cases = {
      {"query of a missing service", [] {}, query, kStatusNotFound, 1060},
      {"query denied", [] { winemu::SetApiFault("OpenService", "TkSvc", 5); }, query, kStatusDenied,
       5},
      {"query of another open failure", [] { winemu::SetApiFault("OpenService", "TkSvc", 1450); },
       query, kStatusFailureInAnExternalSoftwareComponent, 1450},
      {"manager while shutting down", [] { winemu::SetApiFault("OpenSCManager", "", 1115); }, query,
       kStatusShuttingDown, 1115},
      {"manager failing otherwise", [] { winemu::SetApiFault("OpenSCManager", "", 1722); }, query,
       kStatusFailureInAnExternalSoftwareComponent, 1722},
      {"create twice", [] { Create(u"TkSvc"); }, create, kStatusFailedToCreateService, 1073},
      {"create refused", [] { winemu::SetApiFault("CreateService", "TkSvc", 5); }, create,
       kStatusFailedToCreateService, 5},
      {"start of a running service",
       [] {
         Create(u"TkSvc");
         winemu::SetEmulatedServiceState(u"TkSvc", winemu::SERVICE_RUNNING);
       },
       start, kStatusAlreadyRunning, 1056},
      {"start with an invalid image hash",
       [] {
         Create(u"TkSvc");
         winemu::SetApiFault("StartService", "TkSvc", 577);
       },
       start, kStatusFailureInAnExternalSoftwareComponent, 577},
      {"start of a missing service", [] {}, start, kStatusFailureInAnExternalSoftwareComponent,
       1060},
      {"start that stops while pending",
       [] {
         Create(u"TkSvc");
         winemu::ScriptServiceStart(u"TkSvc", 2, winemu::SERVICE_STOPPED);
       },
       start, kStatusFailureInAnExternalSoftwareComponent, 1053},
      {"start that runs after pending",
       [] {
         Create(u"TkSvc");
         winemu::ScriptServiceStart(u"TkSvc", 3, winemu::SERVICE_RUNNING);
       },
       start, kStatusSuccess, 0},
      {"stop of a stopped service", [] { Create(u"TkSvc"); },
       [svc] { return Service::StopServiceAndWait(svc, 5); },
       kStatusFailureInAnExternalSoftwareComponent, 1062},
      {"stop without time to wait",
       [] {
         Create(u"TkSvc");
         winemu::SetEmulatedServiceState(u"TkSvc", winemu::SERVICE_RUNNING);
       },
       [svc] { return Service::StopServiceAndWait(svc, 0); }, kStatusTimeoutOccurred, 0},
      {"stop of a running service",
       [] {
         Create(u"TkSvc");
         winemu::SetEmulatedServiceState(u"TkSvc", winemu::SERVICE_RUNNING);
       },
       [svc] { return Service::StopServiceAndWait(svc, 5); }, kStatusSuccess, 0},
      {"delete of a missing service", [] {}, [svc] { return Service::DeleteServiceByName(svc); },
       kStatusNotFound, 1060},
      {"delete refused",
       [] {
         Create(u"TkSvc");
         winemu::SetApiFault("DeleteService", "TkSvc", 5);
       },
       [svc] { return Service::DeleteServiceByName(svc); },
       kStatusFailureInAnExternalSoftwareComponent, 5},
      {"delete of a service marked for deletion",
       [svc] {
         Create(u"TkSvc");
         winemu::SetEmulatedServiceState(u"TkSvc", winemu::SERVICE_RUNNING);
         ASSERT_EQ(Service::DeleteServiceByName(svc), kStatusSuccess);
       },
       [svc] { return Service::DeleteServiceByName(svc); },
       kStatusFailureInAnExternalSoftwareComponent, 1072},
      {"empty name", [] {}, [] { return Service::StartServiceAndWait(Unicode()); },
       kStatusInvalidParameter, 0},
      {"null name", [] {},
       [] {
         winemu::SC_HANDLE handle = nullptr;
         return Service::OpenServiceByName(nullptr, winemu::SERVICE_QUERY_STATUS, handle);
       },
       kStatusInvalidParameter, 0},
  };
  for (size_t index = 0; index < cases.size(); ++index) {
    const Case& row = cases[index];
    SCOPED_TRACE(testing::Message() << index << ": " << row.what);
    winemu::ResetServiceManager();
    winemu::ClearApiFaults();
    (void)winemu::RegDeleteTreeW(winemu::HKEY_LOCAL_MACHINE,
                                 winemu::ServiceKeyPath(u"TkSvc").c_str());
    row.arrange();
    Logging::ClearThreadSystemStatus(winemu::GetCurrentThreadId());
    EXPECT_EQ(row.act(), row.status);
    if (row.recorded != 0) {
      EXPECT_EQ(RecordedError(), row.recorded);
    }
  }
}

TEST_F(ServiceManagerTest, ExistsAnswersWithoutFailingForAMissingService) {
  bool exists = true;
  ASSERT_EQ(Service::ServiceExists(Unicode(u"TkNone"), exists), kStatusSuccess);
  EXPECT_FALSE(exists);
  Create(u"TkNone");
  ASSERT_EQ(Service::ServiceExists(Unicode(u"TkNone"), exists), kStatusSuccess);
  EXPECT_TRUE(exists);
  winemu::SetApiFault("OpenSCManager", "", 1115);
  exists = false;
  EXPECT_EQ(Service::ServiceExists(Unicode(u"TkNone"), exists), kStatusShuttingDown);
  EXPECT_FALSE(exists);  // written only on success
}

// The record is what Windows keeps; failure actions restart the service.
TEST_F(ServiceManagerTest, CreatedRecordCarriesFailureActionsAndOnlyWhatWasGiven) {
  ASSERT_EQ(Service::CreateAutoStartService(Unicode(u"C:\\agent.exe run"), Unicode(u"TkAuto"),
                                            Unicode(u"Tk Auto")),
            kStatusSuccess);
  EXPECT_TRUE(HasValue(u"TkAuto", u"FailureActions"));
  EXPECT_FALSE(HasValue(u"TkAuto", u"DependOnService"));  // empty list: none passed
  EXPECT_FALSE(HasValue(u"TkAuto", u"Tag"));              // tag 0: no tag pointer
  EXPECT_TRUE(HasValue(u"TkAuto", u"Start"));
  ASSERT_EQ(Service::StartServiceAndWait(Unicode(u"TkAuto")), kStatusSuccess);
  ASSERT_TRUE(winemu::SimulateServiceFailure(u"TkAuto"));
  EXPECT_EQ(winemu::ServiceRestartCount(u"TkAuto"), 1u);
  winemu::SERVICE_STATUS_PROCESS status;
  ASSERT_EQ(Service::QueryStatusByName(Unicode(u"TkAuto"), status), kStatusSuccess);
  EXPECT_EQ(status.dwCurrentState, winemu::SERVICE_RUNNING);

  ServiceConfig plain = Config(u"TkPlain");
  plain.dependencies = {u'a', 0, u'b', 0, 0, 0, 0, 0};  // "a", "b"
  ASSERT_EQ(Service::CreateServiceFromConfig(plain, false), kStatusSuccess);
  EXPECT_FALSE(HasValue(u"TkPlain", u"FailureActions"));
  EXPECT_TRUE(HasValue(u"TkPlain", u"DependOnService"));
  ASSERT_EQ(Service::StartServiceAndWait(Unicode(u"TkPlain")), kStatusSuccess);
  ASSERT_TRUE(winemu::SimulateServiceFailure(u"TkPlain"));
  ASSERT_EQ(Service::QueryStatusByName(Unicode(u"TkPlain"), status), kStatusSuccess);
  EXPECT_EQ(status.dwCurrentState, winemu::SERVICE_STOPPED);
}

// A running service that is deleted is only marked; it goes when it stops,
// and its name can then be used again.
TEST_F(ServiceManagerTest, MarkedServiceGoesWhenItStops) {
  Create(u"TkMarked");
  ASSERT_EQ(Service::StartServiceAndWait(Unicode(u"TkMarked")), kStatusSuccess);
  ASSERT_EQ(Service::DeleteServiceByName(Unicode(u"TkMarked")), kStatusSuccess);
  EXPECT_EQ(Service::CreateServiceFromConfig(Config(u"TkMarked"), false),
            kStatusFailedToCreateService);
  EXPECT_EQ(RecordedError(), winemu::ERROR_SERVICE_MARKED_FOR_DELETE);
  ASSERT_EQ(Service::StopServiceAndWait(Unicode(u"TkMarked"), 5), kStatusSuccess);
  bool exists = true;
  ASSERT_EQ(Service::ServiceExists(Unicode(u"TkMarked"), exists), kStatusSuccess);
  EXPECT_FALSE(exists);
  Create(u"TkMarked");
}

// Two minifilters at one altitude: the second start is refused as the
// filter manager refuses it.
TEST_F(ServiceManagerTest, DriverAtATakenAltitudeIsRefused) {
  for (const char16_t* name : {u"TkFilterA", u"TkFilterB"}) {
    ASSERT_EQ(
        Service::CreateServiceFromConfig(Config(name, winemu::SERVICE_FILE_SYSTEM_DRIVER), false),
        kStatusSuccess);
    const std::u16string instances = winemu::ServiceKeyPath(name) + u"\\Instances";
    winemu::HKEY key = nullptr;
    ASSERT_EQ(winemu::RegCreateKeyExW(winemu::HKEY_LOCAL_MACHINE, instances.c_str(), 0, nullptr, 0,
                                      winemu::KEY_ALL_ACCESS, nullptr, &key, nullptr),
              winemu::ERROR_SUCCESS);
    const char16_t instance[] = u"DefaultInstance";
    ASSERT_EQ(winemu::RegSetValueExW(key, u"DefaultInstance", 0, winemu::REG_SZ, instance,
                                     sizeof instance),
              winemu::ERROR_SUCCESS);
    winemu::HKEY sub = nullptr;
    ASSERT_EQ(winemu::RegCreateKeyExW(key, u"DefaultInstance", 0, nullptr, 0,
                                      winemu::KEY_ALL_ACCESS, nullptr, &sub, nullptr),
              winemu::ERROR_SUCCESS);
    const char16_t altitude[] = u"260350.500";
    ASSERT_EQ(
        winemu::RegSetValueExW(sub, u"Altitude", 0, winemu::REG_SZ, altitude, sizeof altitude),
        winemu::ERROR_SUCCESS);
    winemu::RegCloseKey(sub);
    winemu::RegCloseKey(key);
  }
  ASSERT_EQ(Service::StartServiceAndWait(Unicode(u"TkFilterA")), kStatusSuccess);
  EXPECT_EQ(Service::StartServiceAndWait(Unicode(u"TkFilterB")),
            kStatusFailureInAnExternalSoftwareComponent);
  EXPECT_EQ(RecordedError(), winemu::ERROR_FLT_INSTANCE_ALTITUDE_COLLISION);
  ASSERT_EQ(Service::StopServiceAndWait(Unicode(u"TkFilterA"), 5), kStatusSuccess);
  EXPECT_EQ(Service::StartServiceAndWait(Unicode(u"TkFilterB")), kStatusSuccess);
}

// The protected-process answers come from one detection, however many
// threads ask first.
TEST_F(ServiceManagerTest, ProtectionIsDetectedOnceForManyFirstCallers) {
  Service::TEST_ResetProcessProtected();
  std::vector<std::thread> askers;
  std::atomic<int> protected_answers{0};
  for (int index = 0; index < 8; ++index) {
    askers.emplace_back([&protected_answers] {
      if (Service::IsProcessProtected()) ++protected_answers;
      (void)Service::IsPplSupported();
      (void)Service::IsTrustLevelSidPresent();
    });
  }
  for (std::thread& asker : askers) asker.join();
  EXPECT_EQ(Service::TEST_DetectionCount(), 1u);
  EXPECT_EQ(protected_answers.load(), 0);  // a test process is not protected
  EXPECT_TRUE(Service::IsPplSupported());
  EXPECT_FALSE(Service::IsTrustLevelSidPresent());
  Service::TEST_ResetProcessProtected();
}

// The answers come from the system's own reports: the process's protection
// level and its token's trust level. A system without the protection class
// runs nothing protected; a token whose trust level cannot be read leaves a
// protected process without one.
TEST_F(ServiceManagerTest, ProtectionFollowsTheProcessQueryAndTheTokenTrustLevel) {
  struct Case {
    const char* name;
    bool classMissing;
    bool trustQueryFails;
    bool isProtected;
    bool trustLevel;
  };
  const Case cases[] = {
      {"protected service", false, false, true, true},
      {"no protection class", true, false, false, false},
      {"trust level unreadable", false, true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    winemu::ScopedProcessIdentity service(winemu::ProtectedServiceIdentity());
    winemu::SetProcessProtectionClassMissingForTesting(c.classMissing);
    if (c.trustQueryFails) {
      winemu::SetApiFault("GetTokenInformation",
                          std::to_string(static_cast<uint32_t>(winemu::TokenProcessTrustLevel)),
                          winemu::ERROR_ACCESS_DENIED);
    }
    Service::TEST_ResetProcessProtected();
    EXPECT_TRUE(Service::IsPplSupported());
    EXPECT_EQ(Service::IsProcessProtected(), c.isProtected);
    EXPECT_EQ(Service::IsTrustLevelSidPresent(), c.trustLevel);
    winemu::SetProcessProtectionClassMissingForTesting(false);
    winemu::ClearApiFaults();
    Service::TEST_ResetProcessProtected();
  }
}

TEST_F(ServiceManagerTest, VersionTests) {
  // The emulated host is a current workstation.
  EXPECT_TRUE(Service::IsWindows81OrGreater());
  EXPECT_FALSE(Service::IsServerProduct());
}

}  // namespace
