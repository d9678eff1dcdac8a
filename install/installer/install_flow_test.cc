#include "install/installer/install_flow.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/storage/vault_config.h"
#include "install/installer/install_files.h"
#include "install/installer/install_test_util.h"
#include "install/installer/installer_internals.h"
#include "install/services/elam_install.h"
#include "install/services/service_registration.h"
#include "install/services/service_settings.h"
#include "platform/install_layout.h"
#include "platform/security/service_manager.h"
#include "testing/clock_pump.h"
#include "winemu/base/api_faults.h"
#include "winemu/base/clock.h"
#include "winemu/files/file_api.h"

namespace {

using StringLib::Unicode;

class InstallFlowTest : public tktest::InstallSandbox {
 protected:
  static bool ServiceExists(const char16_t* name) {
    bool exists = false;
    EXPECT_EQ(Service::ServiceExists(Unicode(name), exists), kStatusSuccess);
    return exists;
  }
  static bool AnyService() {
    return ServiceExists(Util::kEndpointServiceName) || ServiceExists(Util::kDriverServiceName);
  }
  static uint32_t State(const char16_t* name) {
    winemu::SERVICE_STATUS_PROCESS status{};
    EXPECT_EQ(Service::QueryStatusByName(Unicode(name), status), kStatusSuccess);
    return status.dwCurrentState;
  }
  // The targets that remain, but the early-launch driver's, which an undo
  // and an uninstall leave in place.
  static std::vector<std::string> ProgramFilesLeft() {
    std::vector<std::string> left;
    for (const InstallLib::InstallFile* row : HostRows()) {
      if (!row->isEarlyLaunchDriver && std::filesystem::is_regular_file(Linux(row->targetPath))) {
        left.push_back(winemu::Utf16ToUtf8(row->targetPath));
      }
    }
    return left;
  }
  std::string StoredConfig() {
    std::string text;
    if (VaultConfig::ReadConfig(text) != kStatusSuccess) return "(none)";
    return text;
  }
};

TEST_F(InstallFlowTest, InstallsFilesConfigurationAndRunningServices) {
  const WString zip = MakeZip("resources.zip");
  WriteLinuxFile("initial.yaml", "id: first-policy\n");
  WriteDos(InstallLib::StateDirectory + u"scan\\job", "older scan");
  ASSERT_EQ(InstallLib::Install(zip, u"C:\\initial.yaml", false, false), kStatusSuccess);
  EXPECT_EQ(PresentTargets().size(), HostRows().size());
  for (const InstallLib::InstallFile* row : HostRows()) {
    EXPECT_EQ(ReadDos(row->targetPath), DefaultContent(row->sourceName));
  }
  EXPECT_NE(StoredConfig().find("first-policy"), std::string::npos);
  EXPECT_EQ(ReadDos(InstallLib::StateDirectory + u"actions_state\\scan\\job"), "older scan");
  EXPECT_EQ(State(Util::kEndpointServiceName), winemu::SERVICE_RUNNING);
  EXPECT_EQ(State(Util::kDriverServiceName), winemu::SERVICE_RUNNING);
  EXPECT_TRUE(InstallLib::IsEndpointBinaryPresent());
}

// Each failing step: its status, and what this run leaves (steps up to the
// file writing change nothing of the tree; later ones take the files and
// services away again).
TEST_F(InstallFlowTest, AFailingStepIsUndone) {
  struct Case {
    const char* what;
    std::function<WString(InstallFlowTest&)> arrange;
    WString config;
    NimboStatus status;
    bool servicesBefore;
  };
  const std::vector<Case> cases = {
      {"no zip", [](InstallFlowTest&) { return WString(u"C:\\none.zip"); }, u"",
       kStatusInstallationUnableToLocateTheProvidedFile, false},
      {"a member missing",
       [](InstallFlowTest& t) { return t.MakeZip("short.zip", {"NOTICE.txt"}); }, u"",
       kStatusFailureDecompressingPayload, false},
      {"a member twice",
       [](InstallFlowTest& t) {
         return t.MakeZip("twice.zip", {}, {{"x/NOTICE.txt", "x"}});
       },
       u"", kStatusInstallationFileArchiveIsEitherMissingOr, false},
      {"agent service exists",
       [](InstallFlowTest& t) {
         Service::ServiceConfig config;
         config.serviceName = Unicode(Util::kEndpointServiceName);
         config.displayName = Unicode(u"older");
         config.binaryPath = Unicode(u"C:\\older.exe run");
         EXPECT_EQ(Service::CreateServiceFromConfig(config, false), kStatusSuccess);
         return t.MakeZip("r.zip");
       },
       u"", kStatusAlreadyExists, true},
      {"a target that cannot be freed",
       [](InstallFlowTest& t) {
         const WString stuck = InstallLib::InstallDirectory + u"LICENSE.txt";
         std::filesystem::create_directories(Linux(stuck));
         for (const WString& name : InstallLib::MakeCollisionNames(stuck)) {
           std::filesystem::create_directories(Linux(name));
         }
         return t.MakeZip("r.zip");
       },
       u"", kStatusInstallationUnableToRemoveExistingFileWith, false},
      {"a target directory missing",
       [](InstallFlowTest& t) {
         for (const InstallLib::InstallFile* row : HostRows()) {
           if (row->isEarlyLaunchDriver) std::filesystem::remove_all(Linux(row->targetDirectory));
         }
         return t.MakeZip("r.zip");
       },
       u"", kStatusErrorCreatingFile, false},
      {"an initial configuration that is no YAML",
       [](InstallFlowTest& t) {
         t.WriteLinuxFile("bad.yaml", "a: [unclosed\n");
         return t.MakeZip("r.zip");
       },
       u"C:\\bad.yaml", kStatusSuccess /* any failure */, false},
      {"the driver service refused",
       [](InstallFlowTest& t) {
         winemu::SetApiFault("CreateService", "TarnvikEndpointDriver", 5);
         return t.MakeZip("r.zip");
       },
       u"", kStatusFailedToCreateService, false},
      {"the agent does not start",
       [](InstallFlowTest& t) {
         winemu::SetApiFault("StartService", "TarnvikEndpoint", 1064);
         return t.MakeZip("r.zip");
       },
       u"", kStatusSuccess /* any failure */, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    const std::string before = StoredConfig();
    const WString zip = c.arrange(*this);
    const NimboStatus status = InstallLib::Install(zip, c.config, false, false);
    winemu::ClearApiFaults();
    if (c.status == kStatusSuccess) {
      EXPECT_NE(status, kStatusSuccess);
    } else {
      EXPECT_EQ(status, c.status);
    }
    EXPECT_EQ(ProgramFilesLeft(), std::vector<std::string>());
    EXPECT_EQ(AnyService(), c.servicesBefore);
    // Up to the file writing nothing of the tree changes; after it, the
    // undo takes the tree away (with a state it found: a fresh machine's).
    const bool undone = c.config == u"C:\\bad.yaml" || c.status == kStatusFailedToCreateService ||
                        c.status == kStatusSuccess;
    if (undone) {
      EXPECT_FALSE(LinuxExists(InstallLib::InstallDirectory));
    } else {
      EXPECT_EQ(StoredConfig(), before);
    }
  }
}

TEST_F(InstallFlowTest, UninstallRemovesEverythingOrKeepsTheState) {
  ASSERT_EQ(InstallLib::Install(MakeZip("r.zip"), WString(), false, false), kStatusSuccess);
  WriteLinuxFile("initial.yaml", "id: kept\n");
  ASSERT_EQ(InstallLib::ApplyInitialConfiguration(u"C:\\initial.yaml"), kStatusSuccess);
  ASSERT_EQ(InstallLib::Uninstall(true), kStatusSuccess);
  EXPECT_FALSE(AnyService());
  EXPECT_EQ(ProgramFilesLeft(), std::vector<std::string>());
  EXPECT_NE(StoredConfig().find("kept"), std::string::npos);

  ASSERT_EQ(InstallLib::Install(MakeZip("r.zip"), WString(), false, true), kStatusSuccess);
  EXPECT_NE(StoredConfig().find("kept"), std::string::npos);
  ASSERT_EQ(InstallLib::Uninstall(false), kStatusSuccess);
  EXPECT_FALSE(AnyService());
  EXPECT_FALSE(LinuxExists(InstallLib::RootDirectory));
}

// Another program that holds the early-launch driver's backup for a moment
// (a scanner reading what the last install wrote) only delays the next
// install, which copies over that backup: the copy is tried again.
TEST_F(InstallFlowTest, ABriefHoldOfTheDriverBackupOnlyDelaysTheNextInstall) {
  ASSERT_EQ(InstallLib::Install(MakeZip("r.zip"), WString(), false, false), kStatusSuccess);
  ASSERT_EQ(InstallLib::Uninstall(true), kStatusSuccess);
  WString backup;
  ASSERT_EQ(Util::GetElamBackupFilePath(backup), kStatusSuccess);
  const winemu::HANDLE held =
      winemu::CreateFileW(backup.c_str(), winemu::GENERIC_READ, winemu::FILE_SHARE_READ, nullptr,
                          winemu::OPEN_EXISTING, winemu::FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_TRUE(winemu::IsValidHandleValue(held));
  winemu::ScopedManualClock manual;
  const uint64_t now = manual->TickCount64();
  NimboStatus status = kStatusUndefinedError;
  std::thread install(
      [&] { status = InstallLib::Install(MakeZip("r.zip"), WString(), false, false); });
  // The copy met the hold and waits to try again; the hold then ends.
  const bool retried = tktest::WaitForClockWaiter(now + Util::kElamCopyRetryMs);
  winemu::CloseHandle(held);
  {
    tktest::ClockPump pump(manual.clock(), 50);
    install.join();
  }
  EXPECT_TRUE(retried) << "no retry of the held copy";
  EXPECT_EQ(status, kStatusSuccess);
  EXPECT_EQ(State(Util::kEndpointServiceName), winemu::SERVICE_RUNNING);
}

// A file that cannot be deleted fails the uninstall, which names it.
TEST_F(InstallFlowTest, UninstallThatLeavesAFileFails) {
  ASSERT_EQ(InstallLib::Install(MakeZip("r.zip"), WString(), false, false), kStatusSuccess);
  const WString notice = InstallLib::InstallDirectory + u"NOTICE.txt";
  std::filesystem::remove(Linux(notice));
  std::filesystem::create_directories(Linux(notice) + "/in-use");
  winemu::ScopedManualClock manual;
  std::vector<WString> left;
  NimboStatus status = kStatusSuccess;
  {
    tktest::ClockPump pump(manual.clock(), 500);
    status = InstallLib::Uninstall(false, &left);
  }
  EXPECT_EQ(status, kStatusIOError);
  ASSERT_FALSE(left.empty());
  EXPECT_EQ(left[0], notice);
  EXPECT_FALSE(AnyService());
}

}  // namespace
