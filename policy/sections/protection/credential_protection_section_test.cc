#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "policy/sections/config_sections.h"
#include "policy/sections/section_test_util.h"

namespace {

TEST(CredentialProtectionSection, ReadsHardeningAndAlwaysAnswersSuccess) {
  struct Case {
    const char* name;
    const char* windows;
    bool enabled;
  };
  const std::vector<Case> cases = {
      {"on", R"({"attack_surface_reduction":{"credential_hardening":{"enabled":true}}})", true},
      {"off", R"({"attack_surface_reduction":{"credential_hardening":{"enabled":false}}})", false},
      {"text that is no boolean",
       R"({"attack_surface_reduction":{"credential_hardening":{"enabled":"yes"}}})", false},
      {"list instead of a boolean",
       R"({"attack_surface_reduction":{"credential_hardening":{"enabled":[true]}}})", false},
      {"absent", "{}", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto out = tktest::ReadWith<PolicyConfig::CredentialProtectionSection>(
        tktest::WindowsPolicy(c.windows));
    EXPECT_EQ(out.section.credentialHardeningEnabled, c.enabled);
    const tktest::ActionAnswer answer =
        tktest::AnswerOf(out.response, Response::kConfigureCredentialHardening);
    EXPECT_EQ(answer.status, "success");
    EXPECT_EQ(answer.message, "Successfully read credential protection configuration");
    EXPECT_TRUE(
        out.Logged(std::string("   - CredentialHardening enabled? ") + (c.enabled ? "yes" : "no")));
    EXPECT_EQ(out.section.Name(), "credentialProtection");
  }
}

}  // namespace
