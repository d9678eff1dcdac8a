#include "service/mitigations.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/logging/log_capture_test_util.h"
#include "platform/security/security_protection.h"
#include "platform/security/service_protection.h"
#include "testing/sandbox_fixture.h"
#include "winemu/base/api_faults.h"
#include "winemu/processes/launch/process_launch.h"
#include "winemu/processes/modules/process_mitigations.h"
#include "winemu/processes/processes.h"
#include "winemu/registry/registry.h"
#include "winemu/security/tokens.h"

namespace {

using winemu::PROCESS_MITIGATION_POLICY;

constexpr PROCESS_MITIGATION_POLICY kAll[] = {winemu::ProcessDEPPolicy,
                                              winemu::ProcessASLRPolicy,
                                              winemu::ProcessStrictHandleCheckPolicy,
                                              winemu::ProcessExtensionPointDisablePolicy,
                                              winemu::ProcessSignaturePolicy,
                                              winemu::ProcessImageLoadPolicy,
                                              winemu::ProcessRedirectionTrustPolicy};

class MitigationsTest : public tktest::SandboxFixture {
 protected:
  void SetUp() override {
    SandboxFixture::SetUp();
    winemu::ResetProcessMitigationsForTesting();
  }
  void TearDown() override {
    winemu::ResetProcessMitigationsForTesting();
    winemu::SetDelayLoadedDllsForTesting(std::nullopt);
    winemu::ClearApiFaults();
    SandboxFixture::TearDown();
  }

  void SetBuild(const std::u16string& build) {
    winemu::HKEY key = nullptr;
    ASSERT_EQ(winemu::RegOpenKeyExW(winemu::HKEY_LOCAL_MACHINE,
                                    u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", 0,
                                    winemu::KEY_ALL_ACCESS, &key),
              winemu::ERROR_SUCCESS);
    const std::u16string data = build + u'\0';
    ASSERT_EQ(winemu::RegSetValueExW(key, u"CurrentBuildNumber", 0, winemu::REG_SZ, data.data(),
                                     static_cast<winemu::DWORD>(data.size() * 2)),
              winemu::ERROR_SUCCESS);
    winemu::RegCloseKey(key);
  }

  // The flag word each policy holds now (DEP: its flags).
  static std::vector<uint32_t> Recorded() {
    std::vector<uint32_t> values;
    for (PROCESS_MITIGATION_POLICY policy : kAll) {
      if (policy == winemu::ProcessDEPPolicy) {
        winemu::PROCESS_MITIGATION_DEP_POLICY dep{};
        EXPECT_TRUE(winemu::GetProcessMitigationPolicy(winemu::GetCurrentProcess(), policy, &dep,
                                                       sizeof(dep)));
        values.push_back(dep.Flags);
      } else {
        uint32_t flags = 0;
        EXPECT_TRUE(winemu::GetProcessMitigationPolicy(winemu::GetCurrentProcess(), policy, &flags,
                                                       sizeof(flags)));
        values.push_back(flags);
      }
    }
    return values;
  }
};

TEST_F(MitigationsTest, PoliciesFollowHostBuildAndConfiguration) {
  const struct {
    const char16_t* build;
    const char* json;
    std::vector<uint32_t> want;  // dep, aslr, strict, extension, signature, image, redirection
  } cases[] = {
      {u"19045", "{}", {0x1, 0xF, 0x3, 0x1, 0x1, 0x7, 0x1}},
      {u"10240", "{}", {0x1, 0xF, 0x3, 0x1, 0, 0, 0}},
      {u"17763", "{}", {0x1, 0xF, 0x3, 0x1, 0x1, 0x7, 0}},
      {u"22000", "{}", {0x1, 0xF, 0x3, 0x1, 0x1, 0x7, 0x1}},
      // false leaves one policy off; a value that reads as no boolean
      // counts as not set.
      {u"22631",
       R"({"inputs":[{"policy":{"windows":{"advanced":{"mitigations":{"policies":)"
       R"({"signature":false,"aslr":"maybe"}}}}}}]})",
       {0x1, 0xF, 0x3, 0x1, 0, 0x7, 0x1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.json) + " build " + winemu::Utf16ToUtf8(c.build));
    winemu::ResetProcessMitigationsForTesting();
    SetBuild(c.build);
    Quorvel::QuorvelMap configuration;
    ASSERT_EQ(configuration.FromJson(c.json, 1), kStatusSuccess);
    EXPECT_EQ(Mitigations::HardenProcess(configuration), kStatusSuccess);
    EXPECT_EQ(Recorded(), c.want);
  }
  const winemu::DllSearchState search = winemu::GetDllSearchState();
  ASSERT_TRUE(search.dllDirectory.has_value());
  EXPECT_EQ(*search.dllDirectory, u"");
  EXPECT_EQ(search.defaultDirectories, winemu::LOAD_LIBRARY_SEARCH_SYSTEM32);
}

TEST_F(MitigationsTest, DepIsPermanentOnceApplied) {
  Quorvel::QuorvelMap configuration;
  (void)Mitigations::HardenProcess(configuration);
  winemu::PROCESS_MITIGATION_DEP_POLICY off{};
  EXPECT_FALSE(winemu::SetProcessMitigationPolicy(winemu::ProcessDEPPolicy, &off, sizeof(off)));
  EXPECT_EQ(winemu::GetLastError(), winemu::ERROR_ACCESS_DENIED);
  EXPECT_EQ(Recorded()[0], 0x1u);
}

TEST_F(MitigationsTest, RefusalsWarnUnlessNotSupported) {
  tktest::LogCapture log(kLogWarning);
  winemu::SetApiFault("SetProcessMitigationPolicy", "1", winemu::ERROR_ACCESS_DENIED);
  winemu::SetApiFault("SetProcessMitigationPolicy", "8", winemu::ERROR_NOT_SUPPORTED);
  Quorvel::QuorvelMap configuration;
  (void)Mitigations::HardenProcess(configuration);
  EXPECT_EQ(log.Count(kLogWarning, "Failed to enable ASLR Policy process mitigation"), 1u);
  EXPECT_EQ(log.Count(kLogWarning, "Signature"), 0u);
  EXPECT_EQ(log.Count(kLogWarning, "Failed to enable"), 1u);
  // The others were still applied.
  EXPECT_EQ(Recorded()[2], 0x3u);
}

TEST_F(MitigationsTest, UnresolvableDelayLoadIsLoggedAndTheWalkGoesOn) {
  tktest::LogCapture log(kLogError);
  winemu::SetDelayLoadedDllsForTesting(
      std::vector<std::string>{"SHELL32.dll", "missing1.dll", "ADVAPI32.dll", "missing2.dll"});
  Quorvel::QuorvelMap configuration;
  EXPECT_EQ(Mitigations::HardenProcess(configuration), kStatusSuccess);
  EXPECT_EQ(log.Count(kLogError, "Failed to load delay-load DLL: missing1.dll"), 1u);
  EXPECT_EQ(log.Count(kLogError, "Failed to load delay-load DLL: missing2.dll"), 1u);
  EXPECT_EQ(log.Count(kLogError, "Failed to load delay-load DLL"), 2u);
  EXPECT_EQ(log.Count(kLogError, "Failed to resolve all delay-load imports.  Proceeding"), 1u);

  log.Clear();
  winemu::SetDelayLoadedDllsForTesting(std::vector<std::string>{"SHELL32.dll"});
  (void)Mitigations::HardenProcess(configuration);
  EXPECT_EQ(log.Count(kLogError, "delay-load"), 0u);
}

// Where protected processes are supported, processes below the agent's
// trust level may only query its token; elsewhere the token keeps no label.
TEST_F(MitigationsTest, TheTokenIsLabelledWhereProtectedProcessesAreSupported) {
  for (const bool supported : {false, true}) {
    SCOPED_TRACE(supported ? "supported" : "unsupported");
    winemu::SetProtectedProcessLightSupportedForTesting(supported);
    Service::TEST_ResetProcessProtected();
    winemu::HANDLE token = nullptr;
    ASSERT_TRUE(
        winemu::OpenProcessToken(winemu::GetCurrentProcess(), winemu::TOKEN_ALL_ACCESS, &token));
    (void)PlatformFile::SetProtection(token, winemu::SE_KERNEL_OBJECT,
                                      Mitigations::kTokenLabelAccessMask, false, false, nullptr,
                                      nullptr, nullptr);
    Quorvel::QuorvelMap configuration;
    EXPECT_EQ(Mitigations::HardenProcess(configuration), kStatusSuccess);
    uint32_t mask = 0;
    const NimboStatus read =
        PlatformFile::GetTrustLabelMask(token, winemu::SE_KERNEL_OBJECT, &mask);
    if (supported) {
      EXPECT_EQ(read, kStatusSuccess);
      EXPECT_EQ(mask, 0x20008u);
    } else {
      EXPECT_EQ(read, kStatusNotFound);
    }
    // The process's token outlives the test: its label goes again.
    (void)PlatformFile::SetProtection(token, winemu::SE_KERNEL_OBJECT,
                                      Mitigations::kTokenLabelAccessMask, false, false, nullptr,
                                      nullptr, nullptr);
    (void)winemu::CloseHandle(token);
  }
  winemu::SetProtectedProcessLightSupportedForTesting(std::nullopt);
  Service::TEST_ResetProcessProtected();
}

}  // namespace
