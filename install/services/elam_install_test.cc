// The early-launch driver's install and repair over the Windows layer: the
// certificate information installed from the installed file (read back from
// what the system recorded), the backup copy, the boot-start service, the
// failures told apart, and the repair of both files from the embedded image
// after a driver start failed with an invalid image hash.
#include "install/services/elam_install.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "core/logging/logging.h"
#include "elam/certificate_info.h"
#include "elam/elam_image.h"
#include "install/services/service_registration.h"
#include "install/services/service_settings.h"
#include "platform/install_layout.h"
#include "platform/security/service_manager.h"
#include "platform/security/service_protection.h"
#include "testing/sandbox_fixture.h"
#include "winemu/base/api_faults.h"
#include "winemu/files/volumes/volumes.h"
#include "winemu/processes/modules/resources.h"
#include "winemu/processes/processes.h"
#include "winemu/registry/registry.h"
#include "winemu/system/services/early_launch.h"
#include "winemu/system/services/service_manager.h"

namespace {

using StringLib::Unicode;

std::string ReadLinux(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return in ? std::string(std::istreambuf_iterator<char>(in), {}) : std::string("<none>");
}

class ElamInstallTest : public tktest::SandboxFixture {
 protected:
  void SetUp() override {
    SandboxFixture::SetUp();
    winemu::ResetServiceManager();
    winemu::ClearApiFaults();
    winemu::ResetElamCertificates();
    Service::TEST_ResetProcessProtected();
    image_ = ReadLinux(TK_ELAM_IMAGE);
    ASSERT_GT(image_.size(), 1000u);
    winemu::RegisterModuleResource(10, Util::kElamResourceId,
                                   reinterpret_cast<const uint8_t*>(image_.data()), image_.size());
    InstallLib::InitializeInstallConfiguration();
    for (const InstallLib::InstallFile& file : InstallLib::InstallFiles) {
      if ((file.architectures & InstallLib::HostArchitecture) == 0 ||
          file.targetName != Util::kElamFileName) {
        continue;
      }
      ASSERT_TRUE(winemu::DosPathToLinux(file.targetPath, &installed_));
      std::filesystem::create_directories(std::filesystem::path(installed_).parent_path());
      std::ofstream(installed_, std::ios::binary) << image_;
      break;
    }
    ASSERT_FALSE(installed_.empty());
    backup_ = root_ + "/Windows/ELAMBKUP/TarnvikElam.sys";
    // The temporary directory of the sandbox's environment.
    std::filesystem::create_directories(root_ + "/Windows/TEMP");
  }
  void TearDown() override {
    winemu::RegisterModuleResource(10, Util::kElamResourceId, nullptr, 0);
    winemu::ClearApiFaults();
    winemu::ResetServiceManager();
    winemu::ResetElamCertificates();
    Service::TEST_ResetProcessProtected();
    SandboxFixture::TearDown();
  }
  static void SetBackupPath(const char16_t* value) {
    winemu::HKEY key = nullptr;
    ASSERT_EQ(winemu::RegCreateKeyExW(winemu::HKEY_LOCAL_MACHINE,
                                      u"SYSTEM\\CurrentControlSet\\Control\\EarlyLaunch", 0,
                                      nullptr, 0, winemu::KEY_ALL_ACCESS | winemu::KEY_WOW64_64KEY,
                                      nullptr, &key, nullptr),
              winemu::ERROR_SUCCESS);
    const std::u16string text(value);
    ASSERT_EQ(winemu::RegSetValueExW(key, u"BackupPath", 0, winemu::REG_EXPAND_SZ, text.c_str(),
                                     static_cast<winemu::DWORD>((text.size() + 1) * 2)),
              winemu::ERROR_SUCCESS);
    winemu::RegCloseKey(key);
  }
  // The certificate entries of the one file the system got.
  static std::vector<elam::ElamCertificateEntry> InstalledEntries() {
    const auto files = winemu::InstalledElamCertificateFiles();
    EXPECT_EQ(files.size(), 1u);
    std::vector<elam::ElamCertificateEntry> entries;
    if (files.size() != 1) return entries;
    size_t offset = 0, length = 0;
    EXPECT_TRUE(elam::FindImageResource(files[0].data(), files[0].size(),
                                        {elam::kCertificateInfoType, 0},
                                        {elam::kCertificateInfoName, 0}, 1033, &offset, &length));
    EXPECT_TRUE(elam::DecodeCertificateInfo(files[0].data() + offset, length, &entries));
    return entries;
  }
  static std::u16string Text(const char16_t* value) {
    char16_t buffer[512] = {};
    winemu::DWORD size = sizeof buffer - 2;
    const std::u16string key = winemu::ServiceKeyPath(Util::kElamServiceName);
    if (winemu::RegGetValueW(winemu::HKEY_LOCAL_MACHINE, key.c_str(), value, winemu::RRF_RT_REG_SZ,
                             nullptr, buffer, &size) != winemu::ERROR_SUCCESS) {
      return u"(none)";
    }
    return buffer;
  }
  static winemu::DWORD Number(const char16_t* value) {
    winemu::DWORD data = 0xFFFF;
    winemu::DWORD size = sizeof data;
    const std::u16string key = winemu::ServiceKeyPath(Util::kElamServiceName);
    (void)winemu::RegGetValueW(winemu::HKEY_LOCAL_MACHINE, key.c_str(), value,
                               winemu::RRF_RT_REG_DWORD, nullptr, &data, &size);
    return data;
  }
  static bool ServiceExists() {
    bool exists = false;
    EXPECT_EQ(Service::ServiceExists(Unicode(Util::kElamServiceName), exists), kStatusSuccess);
    return exists;
  }

  std::string image_;
  std::string installed_;
  std::string backup_;
};

TEST_F(ElamInstallTest, TheDriverServiceComesWithItsCertificateAndBackup) {
  SetBackupPath(u"C:\\Windows\\ELAMBKUP");  // missing: made
  bool created = false;
  ASSERT_EQ(Util::InstallElamDriverService(created), kStatusSuccess);
  EXPECT_TRUE(created);
  const std::vector<elam::ElamCertificateEntry> entries = InstalledEntries();
  EXPECT_EQ(entries.size(), 20u);
  EXPECT_EQ(entries, elam::TestSignerCertificateEntries());
  EXPECT_EQ(ReadLinux(backup_), image_);
  EXPECT_EQ(Number(u"Start"), winemu::SERVICE_BOOT_START);
  EXPECT_EQ(Number(u"Type"), winemu::SERVICE_KERNEL_DRIVER);
  EXPECT_EQ(Number(u"ErrorControl"), winemu::SERVICE_ERROR_NORMAL);
  EXPECT_EQ(Text(u"Group"), u"Early-Launch");
  EXPECT_EQ(Text(u"DisplayName"), u"Tarnvik ELAM Driver");
  EXPECT_EQ(Text(u"Description"), u"Tarnvik Vodazere protection and monitoring driver");
  EXPECT_NE(Text(u"ImagePath").find(u"TarnvikElam.sys"), std::u16string::npos);
  EXPECT_NE(Text(u"ImagePath").front(), u'"') << "the image path is not quoted";
}

// Each failure returns its own status and leaves what was done before it.
TEST_F(ElamInstallTest, FailuresAreToldApartAndLeaveTheEarlierSteps) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
    NimboStatus status;
    bool certificate;
    bool backup;
  };
  const std::vector<Case> cases = {
      {"certificate refused",
       [] {
         SetBackupPath(u"C:\\Windows\\ELAMBKUP");
         winemu::SetApiFault("InstallELAMCertificateInfo", "", 5, 1);
       },
       kStatusFailureInAnExternalSoftwareComponent, false, false},
      {"no backup path", [] {}, kStatusNotFound, true, false},
      {"service refused",
       [] {
         SetBackupPath(u"C:\\Windows\\ELAMBKUP");
         winemu::SetApiFault("CreateService", "TarnvikELAMDriver", 1073, 1);
       },
       kStatusFailedToCreateService, true, true},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.what);
    winemu::ClearApiFaults();
    winemu::ResetElamCertificates();
    std::error_code ec;
    std::filesystem::remove_all(root_ + "/Windows/ELAMBKUP", ec);
    (void)winemu::RegDeleteTreeW(winemu::HKEY_LOCAL_MACHINE,
                                 u"SYSTEM\\CurrentControlSet\\Control\\EarlyLaunch");
    row.arrange();
    bool created = false;
    EXPECT_EQ(Util::InstallElamDriverService(created), row.status);
    EXPECT_FALSE(created);
    EXPECT_FALSE(ServiceExists());
    EXPECT_EQ(winemu::InstalledElamCertificateFiles().size(), row.certificate ? 1u : 0u);
    EXPECT_EQ(std::filesystem::exists(backup_), row.backup);
  }
}

// After a driver start refused for an invalid image hash, the repair
// rewrites both driver files from the embedded image and installs its
// certificate information, and the services start again.
TEST_F(ElamInstallTest, AnInvalidImageHashRepairsTheDriverFilesAndStartsAgain) {
  SetBackupPath(u"C:\\Windows\\ELAMBKUP\\");  // a trailing separator stays doubled
  InstallLib::InitializeInstallConfiguration();
  for (const InstallLib::InstallFile& file : InstallLib::InstallFiles) {
    if (file.targetName != Util::kEndpointProgramName || file.targetPath.empty()) continue;
    std::string path;
    ASSERT_TRUE(winemu::DosPathToLinux(file.targetPath, &path));
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << "program";
  }
  ASSERT_EQ(Util::InstallServices(false), kStatusSuccess);
  winemu::ResetElamCertificates();  // the install's own; the repair's are checked
  std::ofstream(installed_, std::ios::binary | std::ios::trunc) << "damaged";
  std::filesystem::create_directories(root_ + "/Windows/ELAMBKUP");
  std::ofstream(backup_, std::ios::binary) << "damaged";
  // The verify command's order: a start refused with 577 recorded, the
  // repair, the start again.
  winemu::SetApiFault("StartService", "TarnvikEndpointDriver", winemu::ERROR_INVALID_IMAGE_HASH, 1);
  Logging::ClearThreadSystemStatus(winemu::GetCurrentThreadId());
  EXPECT_NE(Util::StartServices(), kStatusSuccess);
  int found = 0;
  EXPECT_EQ(Logging::GetThreadSystemStatus(&found), winemu::ERROR_INVALID_IMAGE_HASH);
  EXPECT_NE(found, 0);
  ASSERT_EQ(Util::RepairElamFiles(), kStatusSuccess);
  ASSERT_EQ(Util::StartServices(), kStatusSuccess);
  EXPECT_EQ(ReadLinux(installed_), image_);
  EXPECT_EQ(ReadLinux(backup_), image_);
  EXPECT_EQ(InstalledEntries().size(), 20u);
  EXPECT_FALSE(std::filesystem::exists(installed_ + ".tmp"));
  // The temporary copy of the embedded image went with its handle.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root_)) {
    EXPECT_EQ(entry.path().filename().string().rfind("Ela", 0), std::string::npos) << entry.path();
  }
  winemu::SERVICE_STATUS_PROCESS status;
  ASSERT_EQ(Service::QueryStatusByName(Unicode(Util::kEndpointServiceName), status),
            kStatusSuccess);
  EXPECT_EQ(status.dwCurrentState, winemu::SERVICE_RUNNING);
}

}  // namespace
