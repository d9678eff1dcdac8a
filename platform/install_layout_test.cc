#include "platform/install_layout.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <cerrno>

#include "platform/security/security_descriptor.h"
#include "platform/security/service_definition.h"
#include "platform/security/service_protection.h"
#include "testing/sandbox_fixture.h"
#include "winemu/files/file_api.h"
#include "winemu/security/process_trust.h"
#include "winemu/security/security_sddl.h"
#include "winemu/security/security_store.h"

namespace {

class InstallLayoutTest : public tktest::SandboxFixture {
 protected:
  std::string Dacl(const std::string& relative) {
    winemu::SecurityModel model;
    EXPECT_TRUE(winemu::EffectiveFileSecurity(root_ + "/" + relative, &model));
    return winemu::ModelToSddl(model, winemu::DACL_SECURITY_INFORMATION);
  }
  mode_t Mode(const std::string& relative) {
    struct stat st {};
    EXPECT_EQ(stat((root_ + "/" + relative).c_str(), &st), 0);
    return st.st_mode & 07777;
  }
  bool HasOwnDescriptor(const std::string& relative) {
    char buffer[16];
    return getxattr((root_ + "/" + relative).c_str(), winemu::kSecurityAttributeName, buffer,
                    sizeof(buffer)) > 0 ||
           errno == ERANGE;
  }
};

TEST_F(InstallLayoutTest, LayoutValuesAndFileTable) {
  EXPECT_EQ(InstallLib::RootDirectory, u"C:\\Program Files\\Tarnvik\\");
  EXPECT_EQ(InstallLib::StateDirectory, u"C:\\Program Files\\Tarnvik\\Vodazere\\state\\");
  EXPECT_EQ(InstallLib::GetQuarantineFolderName(), u".viraruvurur");
  ASSERT_EQ(InstallLib::InstallFiles.size(), InstallLib::kInstallFileCount);
  const auto& manifest = InstallLib::InstallFiles[21];
  EXPECT_EQ(manifest.sourceName, u"manifest-windows.json");
  EXPECT_EQ(
      manifest.targetPath,
      u"C:\\Program Files\\Tarnvik\\Vodazere\\state\\artifacts\\global-artifacts\\manifest.json");
  EXPECT_EQ(InstallLib::InstallFiles[29].targetPath,
            u"C:\\Program Files\\Tarnvik\\Vodazere\\LICENSE.txt");
  for (const auto& row : InstallLib::InstallFiles) {
    SCOPED_TRACE(winemu::Utf16ToUtf8(row.sourceName));
    EXPECT_EQ(row.targetPath.empty(), (row.architectures & InstallLib::HostArchitecture) == 0);
  }
  Service::ServiceDefinition definition;
  EXPECT_EQ(definition.dependencies, std::vector<uint8_t>(8, 0));
  EXPECT_EQ(definition.startType, 0u);
}

TEST_F(InstallLayoutTest, CacheTreeIsProtectedBelowTheInstallDirectory) {
  EXPECT_EQ(InstallLib::CreateProtectedDirectory(InstallLib::CacheDirectory), kStatusSuccess);
  // Root and install directory keep inherited security.
  EXPECT_FALSE(HasOwnDescriptor("Program Files/Tarnvik"));
  EXPECT_FALSE(HasOwnDescriptor("Program Files/Tarnvik/Vodazere"));
  const std::string cache = "Program Files/Tarnvik/Vodazere/cache";
  EXPECT_EQ(Dacl(cache),
            "D:PAI(A;CI;FA;;;S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464)"
            "(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICIIO;FA;;;CO)(A;;GA;;;SY)");
  EXPECT_EQ(Mode(cache), 0700u);
  // The resources directory is readable by everyone.
  EXPECT_EQ(InstallLib::CreateProtectedDirectory(InstallLib::ResourcesDirectory), kStatusSuccess);
  EXPECT_NE(Dacl(cache + "/resources").find("(A;OICI;GR;;;WD)"), std::string::npos);
  EXPECT_EQ(Mode(cache + "/resources"), 0755u);
  // The protected check of quarantine reads the cache as protected.
  winemu::PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_EQ(winemu::GetNamedSecurityInfoW(InstallLib::CacheDirectory.c_str(),
                                          winemu::SE_FILE_OBJECT, winemu::DACL_SECURITY_INFORMATION,
                                          nullptr, nullptr, nullptr, nullptr, &sd),
            winemu::ERROR_SUCCESS);
  bool is_protected = false;
  EXPECT_EQ(PlatformFile::IsProtectedDacl(sd, is_protected), kStatusSuccess);
  EXPECT_TRUE(is_protected);
  winemu::LocalFree(sd);
}

TEST_F(InstallLayoutTest, RootDirectoryGetsNoPermissionsAndFilesBlockCreation) {
  EXPECT_EQ(InstallLib::CreateProtectedDirectory(InstallLib::RootDirectory), kStatusSuccess);
  EXPECT_FALSE(HasOwnDescriptor("Program Files/Tarnvik"));
  WriteLinuxFile("Program Files/Tarnvik/Vodazere", "not a directory");
  EXPECT_EQ(InstallLib::CreateProtectedDirectory(InstallLib::StateDirectory),
            kStatusInstallationUnableToCreateRequiredDirectoriesTo);
  // The accessor still answers the path.
  EXPECT_EQ(InstallLib::GetStateDirectory(), InstallLib::StateDirectory);
}

// The artifacts directories the manifests and the diagnostics bundle take:
// made protected when missing, and empty when they cannot be made.
TEST_F(InstallLayoutTest, ArtifactsDirectoriesAreMadeProtectedOrAnsweredEmpty) {
  EXPECT_EQ(InstallLib::GetCacheArtifactsDirectory(), InstallLib::CacheArtifactsDirectory);
  const std::string cache = "Program Files/Tarnvik/Vodazere/cache/artifacts";
  EXPECT_EQ(Mode(cache), 0700u);
  EXPECT_TRUE(HasOwnDescriptor(cache));
  WriteLinuxFile("Program Files/Tarnvik/Vodazere/state", "not a directory");
  EXPECT_EQ(InstallLib::GetStateArtifactsDirectory(), WString());
}

TEST_F(InstallLayoutTest, StateOverrideAndActionDirectories) {
  const WString saved = InstallLib::StateDirectory;
  InstallLib::OverrideStateDirectory(u"C:\\state-override");
  EXPECT_EQ(InstallLib::GetStateDirectoryPath(), u"C:\\state-override\\");
  EXPECT_EQ(InstallLib::GetStateDirectory(), u"C:\\state-override\\");
  EXPECT_EQ(Mode("state-override"), 0700u);
  for (const char* action : {"get-file", "memory-dump"}) {
    const WString path = InstallLib::GetActionStateDirectory(action);
    EXPECT_EQ(path, u"C:\\state-override\\actions_state\\" + winemu::Utf8ToUtf16(action));
    struct stat st {};
    EXPECT_EQ(stat((root_ + "/state-override/actions_state/" + action).c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
  }
  // Unprotected process: the response-actions directory stays as made.
  EXPECT_EQ(InstallLib::GetResponseActionsDirectory(true), u"C:\\state-override\\response_actions");
  struct stat st {};
  EXPECT_EQ(stat((root_ + "/state-override/response_actions").c_str(), &st), 0);
  InstallLib::OverrideStateDirectory(saved);
}

TEST_F(InstallLayoutTest, ProtectedProcessKeepsAResponseDirectoryWithoutATrustLabel) {
  const WString saved = InstallLib::StateDirectory;
  InstallLib::OverrideStateDirectory(u"C:\\st");
  winemu::ScopedProcessIdentity service(winemu::ProtectedServiceIdentity());
  Service::TEST_ResetProcessProtected();
  ASSERT_TRUE(Service::IsProcessProtected());
  // A directory without a trust label is open to unprotected processes
  // already: there is nothing to replace, and it stays.
  EXPECT_EQ(InstallLib::UnprotectResponseActionsDirectory(), kStatusSuccess);
  (void)winemu::RemoveDirectoryW(u"C:\\st\\response_actions");
  EXPECT_EQ(InstallLib::GetResponseActionsDirectory(true), u"C:\\st\\response_actions");
  struct stat st {};
  EXPECT_EQ(stat((root_ + "/st/response_actions").c_str(), &st), 0);
  Service::TEST_ResetProcessProtected();
  InstallLib::OverrideStateDirectory(saved);
}

}  // namespace
