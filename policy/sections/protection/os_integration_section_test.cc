#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "policy/sections/config_sections.h"
#include "policy/sections/section_read_test_util.h"

namespace {

TEST(OsIntegrationSection, ReadsAntivirusRegistration) {
  struct Case {
    const char* value;  // JSON of "antivirus_registration.enabled", null when absent
    bool registration;
  };
  const std::vector<Case> cases = {
      {nullptr, false}, {"true", true}, {"false", false}, {R"("yes")", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "absent");
    std::vector<tktest::KeyValue> keys;
    if (c.value) keys.push_back({"W:antivirus_registration.enabled", c.value});
    const auto out =
        tktest::ReadSection<PolicyConfig::OsIntegrationSection>(tktest::PolicyJson(keys));
    EXPECT_EQ(out.status, kStatusSuccess);
    EXPECT_EQ(out.section->antivirusRegistration, c.registration);
    EXPECT_EQ(tktest::Answer(out.response, Response::kConfigureAntivirusRegistration),
              "success: Successfully read antivirus configuration");
  }
}

}  // namespace
