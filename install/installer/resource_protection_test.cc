#include "install/installer/resource_protection.h"

#include <gtest/gtest.h>

#include <string>

#include "install/installer/install_flow.h"
#include "install/installer/install_test_util.h"
#include "install/services/service_registration.h"
#include "install/services/service_settings.h"
#include "platform/install_layout.h"
#include "platform/security/security_protection.h"
#include "platform/security/service_manager.h"
#include "platform/security/service_protection.h"
#include "winemu/base/api_faults.h"
#include "winemu/processes/launch/process_launch.h"
#include "winemu/processes/process_control.h"
#include "winemu/security/process_identity.h"
#include "winemu/security/security_objects.h"
#include "winemu/security/tokens.h"

namespace {

class ResourceProtectionTest : public tktest::InstallSandbox {
 public:
  void SetUp() override {
    InstallSandbox::SetUp();
    winemu::SetProtectedProcessLightSupportedForTesting(true);
    Service::TEST_ResetProcessProtected();
  }
  void TearDown() override {
    for (const WString& key : Util::ProtectedRegistryKeys()) {
      (void)winemu::UnregisterSecuredObject(winemu::SE_REGISTRY_KEY, key);
    }
    winemu::SetProtectedProcessLightSupportedForTesting(std::nullopt);
    InstallSandbox::TearDown();
  }
  // The keys' security objects, as the registry holds them once the
  // services (and the early-launch driver's) exist; `count` of the four.
  static void KeysExist(size_t count = 4) {
    for (size_t i = 0; i < count; ++i) {
      ASSERT_EQ(winemu::RegisterSecuredObject(winemu::SE_REGISTRY_KEY,
                                              Util::ProtectedRegistryKeys()[i], std::string()),
                winemu::ERROR_SUCCESS);
    }
  }
  static bool Labelled(const WString& name, winemu::SE_OBJECT_TYPE type) {
    uint32_t mask = 0;
    return PlatformFile::GetTrustLabelMaskByName(name.c_str(), type, &mask) == kStatusSuccess;
  }
  static bool AnyLabelled() {
    bool found = false;
    EXPECT_EQ(Util::FindTrustLabelledResources(found), kStatusSuccess);
    return found;
  }
};

TEST(MarkerSid, PrefixIsTheSameForEveryVersion) {
  winemu::PSID sid = Util::CreateMarkerSid();
  ASSERT_NE(sid, nullptr);
  winemu::FreeSid(sid);
  const WString prefix = Util::GetMarkerSidPrefix();
  EXPECT_EQ(prefix, u"S-1-19-512-1536-1415672430-1265596001-");
}

TEST_F(ResourceProtectionTest, AnUnprotectedServiceLabelsNothing) {
  ASSERT_EQ(InstallLib::Install(MakeZip("r.zip"), WString(), false, false), kStatusSuccess);
  EXPECT_EQ(Util::ProtectInstallResources(), kStatusNotRunningAsPPL);
  EXPECT_FALSE(AnyLabelled());
}

// The protected service labels its service, the four keys and the install
// tree (inherited by its files); the removal takes every label away again.
TEST_F(ResourceProtectionTest, LabelsArePlacedAndRemoved) {
  ASSERT_EQ(InstallLib::Install(MakeZip("r.zip"), WString(), false, false), kStatusSuccess);
  KeysExist();
  winemu::ScopedProcessIdentity service(winemu::ProtectedServiceIdentity());
  Service::TEST_ResetProcessProtected();
  ASSERT_TRUE(Service::IsProcessProtected());
  ASSERT_EQ(Util::ProtectInstallResources(), kStatusSuccess);
  for (const WString& key : Util::ProtectedRegistryKeys()) {
    EXPECT_TRUE(Labelled(key, winemu::SE_REGISTRY_KEY)) << winemu::Utf16ToUtf8(key);
  }
  EXPECT_TRUE(Labelled(InstallLib::InstallDirectory, winemu::SE_FILE_OBJECT));
  EXPECT_TRUE(AnyLabelled());
  // Labelling again succeeds over the marked labels.
  EXPECT_EQ(Util::ProtectInstallResources(), kStatusSuccess);

  EXPECT_TRUE(Labelled(InstallLib::CacheDirectory, winemu::SE_FILE_OBJECT));
  EXPECT_TRUE(Labelled(InstallLib::InstallDirectory + u"NOTICE.txt", winemu::SE_FILE_OBJECT));
  ASSERT_EQ(Util::UnprotectInstallResources(), kStatusSuccess);
  EXPECT_FALSE(Labelled(InstallLib::InstallDirectory, winemu::SE_FILE_OBJECT));
  EXPECT_FALSE(AnyLabelled());
  Service::TEST_ResetProcessProtected();
}

// A protected service whose token does not tell its trust level is
// protected without one: it labels neither the keys nor the install tree.
TEST_F(ResourceProtectionTest, AProtectedServiceWhoseTrustLevelCannotBeReadLabelsItsServiceOnly) {
  ASSERT_EQ(InstallLib::Install(MakeZip("r.zip"), WString(), false, false), kStatusSuccess);
  KeysExist();
  winemu::ScopedProcessIdentity service(winemu::ProtectedServiceIdentity());
  winemu::ScopedApiFault unreadable("GetTokenInformation",
                                    std::to_string(winemu::TokenProcessTrustLevel),
                                    winemu::ERROR_ACCESS_DENIED);
  Service::TEST_ResetProcessProtected();
  ASSERT_TRUE(Service::IsProcessProtected());
  EXPECT_FALSE(Service::IsTrustLevelSidPresent());
  EXPECT_EQ(Util::ProtectInstallResources(), kStatusProcessDoesNotHaveATrustLevelSid);
  EXPECT_FALSE(Labelled(Util::ProtectedRegistryKeys()[0], winemu::SE_REGISTRY_KEY));
  EXPECT_FALSE(Labelled(InstallLib::InstallDirectory, winemu::SE_FILE_OBJECT));
  Service::TEST_ResetProcessProtected();
}

// The protection is the one the system answers for this process: a system
// that does not know the protection class runs no protected process.
TEST_F(ResourceProtectionTest, ASystemWithoutTheProtectionClassRunsNoProtectedService) {
  winemu::ScopedProcessIdentity service(winemu::ProtectedServiceIdentity());
  winemu::SetProcessProtectionClassMissingForTesting(true);
  Service::TEST_ResetProcessProtected();
  EXPECT_TRUE(Service::IsPplSupported());
  EXPECT_FALSE(Service::IsProcessProtected());
  EXPECT_EQ(Util::ProtectInstallResources(), kStatusNotRunningAsPPL);
  winemu::SetProcessProtectionClassMissingForTesting(false);
  Service::TEST_ResetProcessProtected();
}

// A key of the list that does not exist stops the labelling there: the
// directory stays unlabelled.
TEST_F(ResourceProtectionTest, AMissingKeyStopsTheLabelling) {
  ASSERT_EQ(InstallLib::Install(MakeZip("r.zip"), WString(), false, false), kStatusSuccess);
  KeysExist(2);
  winemu::ScopedProcessIdentity service(winemu::ProtectedServiceIdentity());
  Service::TEST_ResetProcessProtected();
  EXPECT_EQ(Util::ProtectInstallResources(), kStatusNotFound);
  EXPECT_FALSE(Labelled(InstallLib::InstallDirectory, winemu::SE_FILE_OBJECT));
  EXPECT_TRUE(Labelled(Util::ProtectedRegistryKeys()[0], winemu::SE_REGISTRY_KEY));
  Service::TEST_ResetProcessProtected();
}

// A launch-protected agent service whose DACL lacks this version's marker
// is not unprotected, and the uninstall reports the protected resource.
TEST_F(ResourceProtectionTest, AServiceWithoutTheMarkerStaysProtected) {
  ASSERT_EQ(InstallLib::Install(MakeZip("r.zip"), WString(), true, false), kStatusSuccess);
  bool launch_protected = false;
  ASSERT_EQ(Util::IsEndpointServiceLaunchProtected(launch_protected), kStatusSuccess);
  ASSERT_TRUE(launch_protected);
  {
    winemu::ScopedProcessIdentity service(winemu::ProtectedServiceIdentity());
    Service::TEST_ResetProcessProtected();
    EXPECT_EQ(Util::CheckServiceMarkerAce(), kStatusMarkerSIDNotFound);
    EXPECT_EQ(Util::UnprotectForUninstall(true), kStatusMarkerSIDNotFound);
  }
  Service::TEST_ResetProcessProtected();
  ASSERT_EQ(Util::IsEndpointServiceLaunchProtected(launch_protected), kStatusSuccess);
  EXPECT_TRUE(launch_protected);
}

// Labels that only the protected service can remove make the uninstall of
// an unprotected process fail with the protected resource reported.
TEST_F(ResourceProtectionTest, UninstallReportsAResourceStillLabelled) {
  ASSERT_EQ(InstallLib::Install(MakeZip("r.zip"), WString(), false, false), kStatusSuccess);
  KeysExist();
  {
    winemu::ScopedProcessIdentity service(winemu::ProtectedServiceIdentity());
    Service::TEST_ResetProcessProtected();
    ASSERT_EQ(Util::ProtectInstallResources(), kStatusSuccess);
  }
  Service::TEST_ResetProcessProtected();
  EXPECT_EQ(InstallLib::Uninstall(true), kStatusAResourceIsUnexpectedlyProtected);
}

// The running protected service prepares the uninstall: launch protection
// and every label go, and the uninstall then succeeds.
TEST_F(ResourceProtectionTest, UnprotectForUninstallReleasesEverything) {
  ASSERT_EQ(InstallLib::Install(MakeZip("r.zip"), WString(), true, false), kStatusSuccess);
  KeysExist();
  {
    winemu::ScopedProcessIdentity service(winemu::ProtectedServiceIdentity());
    Service::TEST_ResetProcessProtected();
    ASSERT_EQ(Util::ProtectInstallResources(), kStatusSuccess);
    EXPECT_EQ(Util::CheckServiceMarkerAce(), kStatusSuccess);
    EXPECT_EQ(Util::UnprotectForUninstall(true), kStatusSuccess);
  }
  Service::TEST_ResetProcessProtected();
  EXPECT_FALSE(AnyLabelled());
  EXPECT_EQ(InstallLib::Uninstall(false), kStatusSuccess);
}

}  // namespace
