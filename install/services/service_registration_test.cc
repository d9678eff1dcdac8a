#include "install/services/service_registration.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "core/logging/log_capture_test_util.h"
#include "install/services/elam_install.h"
#include "install/services/install_host.h"
#include "install/services/service_settings.h"
#include "platform/install_layout.h"
#include "platform/security/service_manager.h"
#include "platform/security/service_protection.h"
#include "testing/clock_pump.h"
#include "testing/sandbox_fixture.h"
#include "winemu/base/api_faults.h"
#include "winemu/base/clock.h"
#include "winemu/base/utf_codec.h"
#include "winemu/files/volumes/volumes.h"
#include "winemu/processes/launch/process_launch.h"
#include "winemu/processes/process_control.h"
#include "winemu/registry/registry.h"
#include "winemu/security/security.h"
#include "winemu/system/services/service_manager.h"

namespace {

using StringLib::Unicode;

class ServiceRegistrationTest : public tktest::SandboxFixture {
 protected:
  void SetUp() override {
    SandboxFixture::SetUp();
    winemu::ResetServiceManager();
    winemu::ClearApiFaults();
    Service::TEST_ResetProcessProtected();
  }
  void TearDown() override {
    winemu::ClearApiFaults();
    winemu::ResetServiceManager();
    winemu::SetProtectedProcessLightSupportedForTesting(std::nullopt);
    Service::TEST_ResetProcessProtected();
    SandboxFixture::TearDown();
  }

  // The agent program and the early-launch driver file where the install
  // table puts them, as the install's file step leaves them.
  void PlaceProgram() {
    program_ = PlaceInstalled(Util::kEndpointProgramName, "program");
    elam_ = PlaceInstalled(Util::kElamFileName, "early-launch driver");
  }
  // Writes `contents` to the host's row named `name`; its Linux path.
  static std::string PlaceInstalled(const char16_t* name, const char* contents) {
    InstallLib::InitializeInstallConfiguration();
    for (const InstallLib::InstallFile& file : InstallLib::InstallFiles) {
      if ((file.architectures & InstallLib::HostArchitecture) == 0 || file.targetName != name ||
          file.targetPath.empty()) {
        continue;
      }
      std::string path;
      EXPECT_TRUE(winemu::DosPathToLinux(file.targetPath, &path));
      std::filesystem::create_directories(std::filesystem::path(path).parent_path());
      std::ofstream(path) << contents;
      return path;
    }
    ADD_FAILURE() << "no install row " << winemu::Utf16ToUtf8(name);
    return std::string();
  }
  std::string program_;  // the Linux path of the placed program
  std::string elam_;     // the Linux path of the placed early-launch driver file
  static bool Exists(const char16_t* name) {
    bool exists = false;
    EXPECT_EQ(Service::ServiceExists(Unicode(name), exists), kStatusSuccess);
    return exists;
  }
  static std::u16string Text(const std::u16string& key, const char16_t* value) {
    char16_t buffer[256] = {};
    winemu::DWORD size = sizeof buffer - 2;
    if (winemu::RegGetValueW(winemu::HKEY_LOCAL_MACHINE, key.c_str(), value, winemu::RRF_RT_REG_SZ,
                             nullptr, buffer, &size) != winemu::ERROR_SUCCESS) {
      return u"(none)";
    }
    return buffer;
  }
  // A running minifilter of another maker at an altitude.
  static void OtherFilterAt(const char16_t* name, const char16_t* altitude) {
    Service::ServiceConfig config;
    config.serviceName = Unicode(name);
    config.displayName = Unicode(name);
    config.binaryPath = Unicode(u"C:\\Windows\\System32\\drivers\\other.sys");
    config.serviceType = winemu::SERVICE_FILE_SYSTEM_DRIVER;
    ASSERT_EQ(Service::CreateServiceFromConfig(config, false), kStatusSuccess);
    const std::u16string instances = winemu::ServiceKeyPath(name) + u"\\Instances";
    for (const auto& [key, value, text] :
         {std::tuple{instances, u"DefaultInstance", std::u16string(u"Main")},
          std::tuple{instances + u"\\Main", u"Altitude", std::u16string(altitude)}}) {
      winemu::HKEY handle = nullptr;
      ASSERT_EQ(winemu::RegCreateKeyExW(winemu::HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0,
                                        winemu::KEY_ALL_ACCESS, nullptr, &handle, nullptr),
                winemu::ERROR_SUCCESS);
      ASSERT_EQ(winemu::RegSetValueExW(handle, value, 0, winemu::REG_SZ, text.c_str(),
                                       static_cast<winemu::DWORD>((text.size() + 1) * 2)),
                winemu::ERROR_SUCCESS);
      winemu::RegCloseKey(handle);
    }
    ASSERT_EQ(Service::StartServiceAndWait(Unicode(name)), kStatusSuccess);
  }
};

TEST(AltitudeText, KeepsThreeFractionDigits) {
  const struct {
    uint32_t thousandths;
    const char16_t* text;
  } cases[] = {{260350500, u"260350.500"},
               {260351000, u"260351.000"},
               {260351005, u"260351.005"},
               {260350050, u"260350.050"},
               {5, u"0.005"}};
  for (const auto& c : cases) EXPECT_EQ(Util::AltitudeText(c.thousandths), c.text);
}

// A failure at any step after the agent service exists takes every service
// this install made away again.
TEST_F(ServiceRegistrationTest, CreationIsUndoneAfterAFailureAtEachStep) {
  struct Case {
    const char* what;
    bool placeProgram;
    std::function<void()> arrange;
    NimboStatus status;
  };
  const std::vector<Case> cases = {
      {"agent service refused", true,
       [] { winemu::SetApiFault("CreateService", "TarnvikEndpoint", 5); },
       kStatusFailedToCreateService},
      {"driver service refused", true,
       [] { winemu::SetApiFault("CreateService", "TarnvikEndpointDriver", 5); },
       kStatusFailedToCreateService},
      {"early-launch certificate refused", true,
       [] { winemu::SetApiFault("InstallELAMCertificateInfo", "", 5, 1); },
       kStatusFailureInAnExternalSoftwareComponent},
      {"early-launch service refused", true,
       [] { winemu::SetApiFault("CreateService", "TarnvikELAMDriver", 5); },
       kStatusFailedToCreateService},
      {"program file missing", false, [] {}, kStatusInvalidFile},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.what);
    winemu::ClearApiFaults();
    if (row.placeProgram) PlaceProgram();
    row.arrange();
    EXPECT_EQ(Util::InstallServices(true), row.status);
    winemu::ClearApiFaults();
    for (const char16_t* name :
         {Util::kEndpointServiceName, Util::kDriverServiceName, Util::kElamServiceName}) {
      EXPECT_FALSE(Exists(name)) << winemu::Utf16ToUtf8(name);
    }
    std::error_code ec;
    if (!program_.empty()) std::filesystem::remove(program_, ec);
  }
}

// Where protected processes are supported the install makes the early-launch
// driver's service (with its backup copy) and protects the agent's launch;
// where they are not, neither.
TEST_F(ServiceRegistrationTest, TheEarlyLaunchServiceComesOnlyWithProtectedProcesses) {
  PlaceProgram();
  for (const bool supported : {true, false}) {
    SCOPED_TRACE(supported ? "supported" : "unsupported");
    winemu::SetProtectedProcessLightSupportedForTesting(supported);
    Service::TEST_ResetProcessProtected();
    ASSERT_EQ(Util::InstallServices(true), kStatusSuccess);
    EXPECT_EQ(Exists(Util::kElamServiceName), supported);
    winemu::SERVICE_LAUNCH_PROTECTED_INFO info{0};
    winemu::DWORD size = sizeof info;
    (void)winemu::RegGetValueW(
        winemu::HKEY_LOCAL_MACHINE, winemu::ServiceKeyPath(Util::kEndpointServiceName).c_str(),
        u"LaunchProtected", winemu::RRF_RT_REG_DWORD, nullptr, &info.dwLaunchProtected, &size);
    EXPECT_EQ(info.dwLaunchProtected != 0, supported);
    Util::UninstallOutcome outcome;
    ASSERT_EQ(Util::UninstallServices(outcome), kStatusSuccess);
  }
}

TEST_F(ServiceRegistrationTest, InstallRefusesServicesThatExist) {
  PlaceProgram();
  ASSERT_EQ(Util::InstallServices(false), kStatusSuccess);
  EXPECT_EQ(Util::CheckServicesAbsent(), kStatusAlreadyExists);
  EXPECT_EQ(Util::InstallServices(false), kStatusAlreadyExists);
  // The agent is created with its recovery through sc.exe and its crash dumps.
  ASSERT_EQ(Service::StartServiceAndWait(Unicode(Util::kEndpointServiceName)), kStatusSuccess);
  for (int failure = 1; failure <= 15; ++failure) {
    ASSERT_TRUE(winemu::SimulateServiceFailure(Util::kEndpointServiceName));
  }
  EXPECT_EQ(winemu::ServiceRestartCount(Util::kEndpointServiceName), 15u);
  ASSERT_TRUE(winemu::SimulateServiceFailure(Util::kEndpointServiceName));  // the 16th: none
  winemu::SERVICE_STATUS_PROCESS status;
  ASSERT_EQ(Service::QueryStatusByName(Unicode(Util::kEndpointServiceName), status),
            kStatusSuccess);
  EXPECT_EQ(status.dwCurrentState, winemu::SERVICE_STOPPED);
  const std::u16string dumps =
      u"SOFTWARE\\Microsoft\\Windows\\Windows Error Reporting\\LocalDumps\\tarnvik-endpoint.exe";
  EXPECT_NE(Text(dumps, u"DumpFolder").find(u"\\cache\\CrashDumps"), std::u16string::npos);
  EXPECT_EQ(Text(winemu::ServiceKeyPath(Util::kEndpointServiceName), u"Description"),
            u"Tarnvik Vodazere protection and monitoring service");
}

// Another maker's filters hold the first two altitudes: the driver starts
// at the third, which its instance records.
TEST_F(ServiceRegistrationTest, AltitudeCollisionIsRetriedAndTheAltitudeWritten) {
  PlaceProgram();
  ASSERT_EQ(Util::InstallServices(false), kStatusSuccess);
  OtherFilterAt(u"OtherFilterA", u"260350.500");
  OtherFilterAt(u"OtherFilterB", u"260350.501");
  uint32_t altitude = 0;
  ASSERT_EQ(Util::StartServices(&altitude), kStatusSuccess);
  EXPECT_EQ(altitude, 260350502u);
  const std::u16string driver = winemu::ServiceKeyPath(Util::kDriverServiceName);
  EXPECT_EQ(Text(driver + u"\\Instances", u"DefaultInstance"), u"TarnvikEndpointDriver");
  EXPECT_EQ(Text(driver + u"\\Instances\\TarnvikEndpointDriver", u"Altitude"), u"260350.502");
  for (const char16_t* name : {Util::kDriverServiceName, Util::kEndpointServiceName}) {
    winemu::SERVICE_STATUS_PROCESS status;
    ASSERT_EQ(Service::QueryStatusByName(Unicode(name), status), kStatusSuccess);
    EXPECT_EQ(status.dwCurrentState, winemu::SERVICE_RUNNING);
  }
  // The start leaves the program's Image File Execution Options key empty;
  // the removal takes it and the crash-dump settings away.
  const std::u16string options =
      u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Image File Execution "
      u"Options\\tarnvik-endpoint.exe";
  const std::u16string dumps =
      u"SOFTWARE\\Microsoft\\Windows\\Windows Error Reporting\\LocalDumps\\tarnvik-endpoint.exe";
  const auto key_exists = [](const std::u16string& path) {
    winemu::HKEY key = nullptr;
    if (winemu::RegOpenKeyExW(winemu::HKEY_LOCAL_MACHINE, path.c_str(), 0, winemu::KEY_READ,
                              &key) != winemu::ERROR_SUCCESS) {
      return false;
    }
    winemu::RegCloseKey(key);
    return true;
  };
  EXPECT_TRUE(key_exists(options));
  EXPECT_TRUE(key_exists(dumps));
  Util::UninstallOutcome outcome;
  EXPECT_EQ(Util::UninstallServices(outcome), kStatusSuccess);
  EXPECT_FALSE(key_exists(options));
  EXPECT_FALSE(key_exists(dumps));
  EXPECT_FALSE(Exists(Util::kEndpointServiceName));
  EXPECT_FALSE(Exists(Util::kDriverServiceName));
}

TEST_F(ServiceRegistrationTest, DriverStartFailuresAreToldApart) {
  PlaceProgram();
  ASSERT_EQ(Util::InstallServices(false), kStatusSuccess);
  winemu::SetApiFault("StartService", "TarnvikEndpointDriver", winemu::ERROR_INVALID_IMAGE_HASH, 1);
  EXPECT_EQ(Util::StartServices(), kStatusDriverSignatureIsInvalid);
  winemu::SetApiFault("StartService", "TarnvikEndpointDriver", 1275, 1);
  EXPECT_EQ(Util::StartServices(), kStatusFailedToLoadDriver);
  // The agent does not start: the driver this call started is stopped.
  winemu::SetApiFault("StartService", "TarnvikEndpoint", 1053, 1);
  EXPECT_EQ(Util::StartServices(), kStatusFailureInAnExternalSoftwareComponent);
  winemu::SERVICE_STATUS_PROCESS status;
  ASSERT_EQ(Service::QueryStatusByName(Unicode(Util::kDriverServiceName), status), kStatusSuccess);
  EXPECT_EQ(status.dwCurrentState, winemu::SERVICE_STOPPED);
}

// Launch protection goes on only after TrustedInstaller is denied, with the
// deny entry ahead of every allow entry.
TEST_F(ServiceRegistrationTest, LaunchProtectionPutsTheTrustedInstallerDenyFirst) {
  PlaceProgram();
  ASSERT_EQ(Util::InstallServices(false), kStatusSuccess);
  bool is_protected = true;
  ASSERT_EQ(Util::IsEndpointServiceLaunchProtected(is_protected), kStatusSuccess);
  EXPECT_FALSE(is_protected);
  ASSERT_EQ(Util::SetEndpointServiceLaunchProtection(true), kStatusSuccess);
  ASSERT_EQ(Util::IsEndpointServiceLaunchProtected(is_protected), kStatusSuccess);
  EXPECT_TRUE(is_protected);

  winemu::SC_HANDLE service = nullptr;
  ASSERT_EQ(Service::OpenServiceByName(Util::kEndpointServiceName, winemu::READ_CONTROL, service),
            kStatusSuccess);
  winemu::DWORD needed = 0;
  (void)winemu::QueryServiceObjectSecurity(service, winemu::DACL_SECURITY_INFORMATION, nullptr, 0,
                                           &needed);
  std::vector<uint8_t> bytes(needed);
  ASSERT_TRUE(winemu::QueryServiceObjectSecurity(service, winemu::DACL_SECURITY_INFORMATION,
                                                 bytes.data(), needed, &needed));
  winemu::CloseServiceHandle(service);
  winemu::SecurityModel model;
  ASSERT_TRUE(winemu::ModelFromDescriptor(bytes.data(), &model));
  ASSERT_GE(model.dacl.aces.size(), 2u);
  std::vector<winemu::BYTE> trusted_installer;
  ASSERT_TRUE(winemu::SidFromString(
      "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464", &trusted_installer));
  EXPECT_EQ(model.dacl.aces[0].type, winemu::ACCESS_DENIED_ACE_TYPE);
  EXPECT_EQ(model.dacl.aces[0].mask, Util::kTrustedInstallerDeniedAccess);
  EXPECT_EQ(model.dacl.aces[0].sid, trusted_installer);

  // Off again: the deny entry stays; on a host without protected processes
  // nothing can be switched.
  ASSERT_EQ(Util::SetEndpointServiceLaunchProtection(false), kStatusSuccess);
  ASSERT_EQ(Util::IsEndpointServiceLaunchProtected(is_protected), kStatusSuccess);
  EXPECT_FALSE(is_protected);
  winemu::SetProtectedProcessLightSupportedForTesting(false);
  Service::TEST_ResetProcessProtected();
  EXPECT_EQ(Util::SetEndpointServiceLaunchProtection(true), kStatusNotSupported);
}

// Where the system keeps no launch-protection setting for the agent
// (ERROR_FILE_NOT_FOUND), the protection is read from the running agent's
// process and set through the service's "LaunchProtected" value.
TEST_F(ServiceRegistrationTest, LaunchProtectionWithoutASettingOfTheSystem) {
  PlaceProgram();
  ASSERT_EQ(Util::InstallServices(false), kStatusSuccess);
  ASSERT_EQ(Service::StartServiceAndWait(Unicode(Util::kEndpointServiceName)), kStatusSuccess);
  bool is_protected = true;
  winemu::SetApiFault("QueryServiceConfig2", "TarnvikEndpoint", winemu::ERROR_FILE_NOT_FOUND, 1);
  ASSERT_EQ(Util::IsEndpointServiceLaunchProtected(is_protected), kStatusSuccess);
  EXPECT_FALSE(is_protected) << "the running agent is no protected process";

  winemu::SetApiFault("ChangeServiceConfig2", "TarnvikEndpoint", winemu::ERROR_FILE_NOT_FOUND, 1);
  ASSERT_EQ(Util::SetEndpointServiceLaunchProtection(true), kStatusSuccess);
  ASSERT_EQ(Util::IsEndpointServiceLaunchProtected(is_protected), kStatusSuccess);
  EXPECT_TRUE(is_protected);
  // A refusal that is not about a missing setting stays a failure.
  winemu::SetApiFault("ChangeServiceConfig2", "TarnvikEndpoint", winemu::ERROR_ACCESS_DENIED, 1);
  EXPECT_EQ(Util::SetEndpointServiceLaunchProtection(false),
            kStatusFailureInAnExternalSoftwareComponent);
  winemu::ClearApiFaults();
}

// Without a setting of the system the running agent's process protection
// tells the launch protection: antimalware-light is protected, no
// protection (or a system that does not know the query) is not, any other
// protection is a state the agent never sets.
TEST_F(ServiceRegistrationTest, TheRunningAgentsProtectionStandsInForAMissingSetting) {
  PlaceProgram();
  ASSERT_EQ(Util::InstallServices(false), kStatusSuccess);
  ASSERT_EQ(Service::StartServiceAndWait(Unicode(Util::kEndpointServiceName)), kStatusSuccess);
  winemu::SC_HANDLE service = nullptr;
  ASSERT_EQ(
      Service::OpenServiceByName(Util::kEndpointServiceName, winemu::SERVICE_QUERY_STATUS, service),
      kStatusSuccess);
  winemu::SERVICE_STATUS_PROCESS status{};
  winemu::DWORD needed = 0;
  ASSERT_TRUE(winemu::QueryServiceStatusEx(service, winemu::SC_STATUS_PROCESS_INFO,
                                           reinterpret_cast<uint8_t*>(&status), sizeof status,
                                           &needed));
  winemu::CloseServiceHandle(service);
  ASSERT_NE(status.dwProcessId, 0u);
  struct Case {
    uint8_t protection;  // the process's protection byte
    bool classMissing;
    NimboStatus result;
    bool isProtected;
    const char* line;  // an error line it writes, or null
  };
  const Case cases[] = {
      {0x31, false, kStatusSuccess, true, nullptr},  // light, antimalware signer
      {0x00, false, kStatusSuccess, false, nullptr},
      {0x31, true, kStatusSuccess, false, nullptr},  // the query is unknown
      {0x11, false, kStatusInvalidOrUnpermittedStateEncountered, false,
       "unexpected protection state: 2"},  // light, another signer
      {0x02, false, kStatusInvalidOrUnpermittedStateEncountered, false,
       "unexpected protection state: 1"},  // protected
      {0x03, false, kStatusInvalidOrUnpermittedStateEncountered, false,
       "Invalid service process protection type: 3"},
  };
  for (const Case& c : cases) {
    winemu::SetProcessProtectionForTesting(status.dwProcessId, c.protection);
    winemu::SetProcessProtectionClassMissingForTesting(c.classMissing);
    winemu::SetApiFault("QueryServiceConfig2", "TarnvikEndpoint", winemu::ERROR_FILE_NOT_FOUND, 1);
    tktest::LogCapture log(kLogError);
    bool is_protected = !c.isProtected;
    EXPECT_EQ(Util::IsEndpointServiceLaunchProtected(is_protected), c.result)
        << static_cast<int>(c.protection);
    EXPECT_EQ(is_protected, c.isProtected) << static_cast<int>(c.protection);
    if (c.line != nullptr) {
      EXPECT_EQ(log.Count(kLogError, c.line), 1u) << static_cast<int>(c.protection);
    }
  }
  winemu::SetProcessProtectionClassMissingForTesting(false);
  winemu::ResetProcessControlForTesting();
}

// When the system keeps no setting, the "LaunchProtected" value is written
// in the agent's service key: a key that cannot be opened or made fails
// with its registry error, a second request the system refuses fails with
// that request's own error, and the service's own key stays.
TEST_F(ServiceRegistrationTest, TheServiceKeyRoadOfTheProtectionFailsWithItsOwnErrors) {
  PlaceProgram();
  ASSERT_EQ(Util::InstallServices(false), kStatusSuccess);
  struct Case {
    bool keyRefused;
    int refusals;  // ChangeServiceConfig2 answers "no setting" this often
    const char* line;
  };
  const Case cases[] = {
      {true, 1,
       "Failed to create transient Vodazere service key in order to modify PPL configuration to "
       "enabled with error: 5"},
      {false, 2, "Failed to change Vodazere service PPL configuration to enabled with error: 2"},
  };
  for (const Case& c : cases) {
    winemu::SetApiFault("ChangeServiceConfig2", "TarnvikEndpoint", winemu::ERROR_FILE_NOT_FOUND,
                        c.refusals);
    if (c.keyRefused) winemu::SetApiFault("RegCreateKeyEx", "", winemu::ERROR_ACCESS_DENIED, 1);
    tktest::LogCapture log(kLogWarning);
    EXPECT_EQ(Util::SetEndpointServiceLaunchProtection(true),
              kStatusFailureInAnExternalSoftwareComponent)
        << c.line;
    EXPECT_EQ(log.Count(kLogError, c.line), 1u) << c.line;
    EXPECT_EQ(log.Count(kLogWarning, "Failed to delete transient"), 0u);
    EXPECT_TRUE(Exists(Util::kEndpointServiceName)) << c.line;
    winemu::ClearApiFaults();
  }
}

// Uninstall reports what it could not do; a service Windows only marked for
// deletion is scheduled, not a failure.
TEST_F(ServiceRegistrationTest, UninstallReturnsFailuresAndCountsMarkedServicesAsScheduled) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
    NimboStatus status;
    bool reboot;
    int failures;
  };
  const std::vector<Case> cases = {
      {"everything removed", [] {}, kStatusSuccess, false, 0},
      {"agent marked for deletion",
       [] { winemu::SetApiFault("DeleteService", "TarnvikEndpoint", 1072, 1); }, kStatusSuccess,
       true, 0},
      {"agent denied, removed by its key",
       [] { winemu::SetApiFault("DeleteService", "TarnvikEndpoint", 5, 1); }, kStatusSuccess, true,
       0},
      {"driver cannot be deleted",
       [] { winemu::SetApiFault("DeleteService", "TarnvikEndpointDriver", 1450, 1); },
       kStatusFailureInAnExternalSoftwareComponent, false, 1},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.what);
    winemu::ClearApiFaults();
    winemu::ResetServiceManager();
    for (const char16_t* name : {Util::kEndpointServiceName, Util::kDriverServiceName}) {
      (void)winemu::RegDeleteTreeW(winemu::HKEY_LOCAL_MACHINE,
                                   winemu::ServiceKeyPath(name).c_str());
    }
    PlaceProgram();
    ASSERT_EQ(Util::InstallServices(false), kStatusSuccess);
    ASSERT_EQ(Util::StartServices(), kStatusSuccess);
    row.arrange();
    Util::UninstallOutcome outcome;
    EXPECT_EQ(Util::UninstallServices(outcome), row.status);
    EXPECT_EQ(outcome.rebootRequired, row.reboot);
    EXPECT_EQ(outcome.failures, row.failures);
  }
  // Nothing installed: nothing to do, and nothing failed.
  winemu::ClearApiFaults();
  winemu::ResetServiceManager();
  for (const char16_t* name : {Util::kEndpointServiceName, Util::kDriverServiceName}) {
    (void)winemu::RegDeleteTreeW(winemu::HKEY_LOCAL_MACHINE, winemu::ServiceKeyPath(name).c_str());
  }
  Util::UninstallOutcome outcome;
  EXPECT_EQ(Util::UninstallServices(outcome), kStatusSuccess);
  EXPECT_FALSE(outcome.rebootRequired);
}

// The host the removal asks to prepare a protected agent service: it notes
// the agent service's state at each call and answers with `answer`.
class PreparingHost final : public InstallLib::InstallHost {
 public:
  explicit PreparingHost(NimboStatus answer) : answer_(answer) {}
  NimboStatus LaunchHelper(const WString&, const WString&, int64_t,
                           InstallLib::HelperRun&) override {
    return kStatusNotImplemented;
  }
  NimboStatus PrepareProtectedServiceForUninstall() override {
    winemu::SERVICE_STATUS_PROCESS status{};
    states.push_back(Service::QueryStatusByName(Unicode(Util::kEndpointServiceName), status) ==
                             kStatusSuccess
                         ? status.dwCurrentState
                         : 0);
    return answer_;
  }
  std::vector<uint32_t> states;

 private:
  const NimboStatus answer_;
};

// Where protected processes are supported the removal has the installed
// host prepare the agent service while it still runs (a refusal is only
// logged: the removal goes on); where they are not, or without an agent
// service, the host is not asked.
TEST_F(ServiceRegistrationTest, TheRemovalHasTheHostPrepareAProtectedService) {
  const struct {
    const char* what;
    bool supported;
    bool installed;
    NimboStatus answer;
    size_t asked;
  } cases[] = {
      {"prepared", true, true, kStatusSuccess, 1},
      {"preparation refused", true, true, kStatusTimeoutOccurred, 1},
      {"no protected processes", false, true, kStatusSuccess, 0},
      {"no agent service", true, false, kStatusSuccess, 0},
  };
  PlaceProgram();
  for (const auto& row : cases) {
    SCOPED_TRACE(row.what);
    winemu::SetProtectedProcessLightSupportedForTesting(row.supported);
    Service::TEST_ResetProcessProtected();
    if (row.installed) {
      ASSERT_EQ(Util::InstallServices(true), kStatusSuccess);
      ASSERT_EQ(Util::StartServices(), kStatusSuccess);
    }
    const auto host = std::make_shared<PreparingHost>(row.answer);
    const std::shared_ptr<InstallLib::InstallHost> previous = InstallLib::UseHost(host);
    Util::UninstallOutcome outcome;
    EXPECT_EQ(Util::UninstallServices(outcome), kStatusSuccess);
    (void)InstallLib::UseHost(previous);
    ASSERT_EQ(host->states.size(), row.asked);
    if (row.asked != 0) {
      EXPECT_EQ(host->states[0], winemu::SERVICE_RUNNING);
    }
    EXPECT_FALSE(Exists(Util::kEndpointServiceName));
  }
}

// The verify command's judgement of the agent service; a service that
// never started is asked eleven times, 500 ms apart, on the installed clock.
TEST_F(ServiceRegistrationTest, EndpointServiceStateIsJudged) {
  PlaceProgram();
  ASSERT_EQ(Util::InstallServices(false), kStatusSuccess);
  winemu::ScopedManualClock clock;
  tktest::ClockPump pump(clock.clock(), 100);
  struct Case {
    const char* what;
    std::function<void()> arrange;
    NimboStatus status;
    bool active;
    bool launch_protected;
  };
  const std::vector<Case> cases = {
      {"never started", [] {}, kStatusVodazereIsNotYetFullyStarted, false, false},
      {"never started, protected",
       [] { ASSERT_EQ(Util::SetEndpointServiceLaunchProtection(true), kStatusSuccess); },
       kStatusVodazereIsNotYetFullyStarted, false, true},
      {"running",
       [] { ASSERT_EQ(Service::StartServiceAndWait(Unicode(Util::kEndpointServiceName)), 0); },
       kStatusSuccess, true, true},
      {"stopped after running",
       [] { ASSERT_EQ(Service::StopServiceAndWait(Unicode(Util::kEndpointServiceName), 5), 0); },
       kStatusSuccess, false, true},
      {"paused", [] { winemu::SetEmulatedServiceState(Util::kEndpointServiceName, 7); },
       kStatusInvalidOrUnpermittedStateEncountered, true, true},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.what);
    row.arrange();
    bool is_protected = false;
    bool is_active = false;
    EXPECT_EQ(Util::CheckEndpointServiceState(is_protected, is_active), row.status);
    EXPECT_EQ(is_active, row.active);
    EXPECT_EQ(is_protected, row.launch_protected);
  }
}

}  // namespace

namespace {

// Copies of the installed driver left in the system's temporary directory
// go when they are the installed image byte for byte; others stay.
TEST_F(ServiceRegistrationTest, StaleDriverCopiesGoWhenTheyAreTheInstalledImage) {
  EXPECT_EQ(Util::DeleteStaleDriverCopies(), kStatusFailureToOpenFile) << "no installed driver";
  std::string driver;
  InstallLib::InitializeInstallConfiguration();
  for (const InstallLib::InstallFile& file : InstallLib::InstallFiles) {
    if (file.targetName != u"tarnvik-endpoint-driver.sys" || file.targetPath.empty()) continue;
    ASSERT_TRUE(winemu::DosPathToLinux(file.targetPath, &driver));
  }
  ASSERT_FALSE(driver.empty());
  std::filesystem::create_directories(std::filesystem::path(driver).parent_path());
  const std::string image(4096, 'd');
  std::ofstream(driver, std::ios::binary) << image;
  const std::string temp = root_ + "/Windows/Temp/";
  EXPECT_EQ(Util::DeleteStaleDriverCopies(), kStatusSuccess) << "no temporary directory";
  std::filesystem::create_directories(temp);
  std::string changed = image;
  changed[100] = 'x';
  const std::vector<std::pair<std::string, std::string>> files = {
      {"TarnvikEndpointDriver.sys", image},
      {"TarnvikEndpointDriver-7.sys", image},
      {"TarnvikEndpointDriver-8.sys", changed},
      {"TarnvikEndpointDriver-9.sys", image + "x"},
      {"OtherDriver.sys", image},
      {"TarnvikEndpointDriver-1.tmp", image}};
  for (const auto& [name, bytes] : files) std::ofstream(temp + name, std::ios::binary) << bytes;
  ASSERT_EQ(Util::DeleteStaleDriverCopies(), kStatusSuccess);
  for (const auto& [name, bytes] : files) {
    const bool stale = bytes == image && name.rfind("TarnvikEndpointDriver", 0) == 0 &&
                       name.size() > 4 && name.substr(name.size() - 4) == ".sys";
    EXPECT_EQ(std::filesystem::exists(temp + name), !stale) << name;
  }
  EXPECT_TRUE(std::filesystem::exists(driver));

  // The copy is marked with the disposition whose name goes on close; the
  // older one serves where that is refused.
  for (const char* refused : {"FileDispositionInfo", "FileDispositionInfoEx"}) {
    SCOPED_TRACE(refused);
    const winemu::ScopedApiFault fault("SetFileInformationByHandle", refused,
                                       winemu::ERROR_INVALID_PARAMETER);
    std::ofstream(temp + "TarnvikEndpointDriver.sys", std::ios::binary) << image;
    ASSERT_EQ(Util::DeleteStaleDriverCopies(), kStatusSuccess);
    EXPECT_FALSE(std::filesystem::exists(temp + "TarnvikEndpointDriver.sys"));
  }
}

}  // namespace
