#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "policy/apply/stored_policy.h"
#include "policy/interfaces/policy_host_test_util.h"
#include "policy/interfaces/policy_outputs.h"
#include "policy/interfaces/service_protection.h"
#include "policy/sections/config_sections.h"
#include "policy/sections/section_test_util.h"

namespace {

class FirewallAntiTamperSectionTest : public ::testing::Test {
 protected:
  void TearDown() override { TamperProtection::SetPending(false); }

  tktest::ScopedPolicyHost host_;
};

constexpr const char* kGlobalFalse = R"("global":{"windows":{"firewall_anti_tamper":false}})";

TEST_F(FirewallAntiTamperSectionTest, NeedsProtectionAndPendingThenFollowsThePolicy) {
  struct Case {
    const char* name;
    NimboStatus status;
    bool isProtected;
    bool pending;
    const char* windows;
    const char* extra;
    bool enabled;
    bool prevent;
    bool keysRead;
  };
  const std::vector<Case> cases = {
      {"protected, pending, no keys", kStatusSuccess, true, true, "{}", "", true, true, true},
      {"global false and detect", kStatusSuccess, true, true,
       R"({"advanced":{"firewall_anti_tamper":"detect"}})", kGlobalFalse, false, false, true},
      {"detect", kStatusSuccess, true, true, R"({"advanced":{"firewall_anti_tamper":"detect"}})",
       "", true, false, true},
      {"prevent", kStatusSuccess, true, true, R"({"advanced":{"firewall_anti_tamper":"prevent"}})",
       "", true, true, true},
      {"off", kStatusSuccess, true, true, R"({"advanced":{"firewall_anti_tamper":"off"}})", "",
       false, true, true},
      {"other case", kStatusSuccess, true, true,
       R"({"advanced":{"firewall_anti_tamper":"Prevent"}})", "", false, true, true},
      {"empty text", kStatusSuccess, true, true, R"({"advanced":{"firewall_anti_tamper":""}})", "",
       false, true, true},
      {"global of another kind", kStatusSuccess, true, true, "{}",
       R"("global":{"windows":{"firewall_anti_tamper":"no"}})", true, true, true},
      {"not protected", kStatusSuccess, false, true,
       R"({"advanced":{"firewall_anti_tamper":"prevent"}})", "", false, false, false},
      {"query fails", kStatusInvalidOrUnpermittedStateEncountered, true, true,
       R"({"advanced":{"firewall_anti_tamper":"prevent"}})", "", false, false, false},
      {"not pending", kStatusSuccess, true, false,
       R"({"advanced":{"firewall_anti_tamper":"prevent"}})", "", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host_->protectionStatus = c.status;
    host_->serviceProtected = c.isProtected;
    TamperProtection::SetPending(c.pending);
    const auto out = tktest::ReadWith<PolicyConfig::FirewallAntiTamperSection>(
        tktest::WindowsPolicy(c.windows, c.extra));
    EXPECT_EQ(out.section.enabled, c.enabled);
    EXPECT_EQ(out.section.preventMode, c.prevent);
    EXPECT_EQ(out.Logged("advanced.firewall_anti_tamper)"), c.keysRead);
    // The global key is never reported missing: only a successful read logs it.
    EXPECT_EQ(out.Logged("global.windows.firewall_anti_tamper)"),
              c.keysRead && std::string(c.extra) == kGlobalFalse);
    EXPECT_TRUE(out.Logged(std::string("   - enabled: ") + (c.enabled ? "yes" : "no")));
    EXPECT_TRUE(out.Logged(std::string("   - mode: ") + (c.prevent ? "prevent" : "detect")));
    uint64_t actions = 0;
    EXPECT_NE(out.response.GetVectorSize("actions", actions), kStatusSuccess)
        << "nothing is answered";
  }
}

TEST(ServiceProtection, WithoutAHostTheServiceCountsAsNotProtected) {
  const std::shared_ptr<Policy::PolicyHost> previous = Policy::UseHost(nullptr);
  bool is_protected = true;
  EXPECT_EQ(Util::IsServiceAntimalwareProtected(is_protected),
            kStatusInvalidOrUnpermittedStateEncountered);
  EXPECT_FALSE(is_protected);
  EXPECT_FALSE(InstallLib::CheckUninstallProtection());
  ProcessMemory::Trim();  // nothing to trim with, and nothing fails
  (void)Policy::UseHost(previous);
}

// A failing query never leaves a "protected" answer behind, whatever the
// host wrote.
TEST(ServiceProtection, AFailedQueryAnswersNotProtected) {
  tktest::ScopedPolicyHost host;
  host->serviceProtected = true;
  host->protectionStatus = kStatusNotFound;
  bool is_protected = true;
  EXPECT_EQ(Util::IsServiceAntimalwareProtected(is_protected), kStatusNotFound);
  EXPECT_FALSE(is_protected);
}

}  // namespace
