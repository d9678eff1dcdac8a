#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "policy/interfaces/host_isolation_support.h"
#include "policy/sections/config_sections.h"
#include "policy/sections/section_read_test_util.h"

namespace {

class HostIsolationSection : public ::testing::Test {
 protected:
  void TearDown() override { MetadataThread::ResetHostIsolationSupportedForTest(); }
};

TEST_F(HostIsolationSection, ReadsIsolationOnlyWhereSupported) {
  struct Case {
    const char* name;
    bool supported;
    const char* json;
    bool enabled;
    std::vector<std::string> processes;
    const char* answer;
  };
  const char* kIsolate =
      R"({"actions":{"windows":{"host_isolation":{"enabled":true,
          "allow_processes":["b.exe","a.exe",7,"cc.exe"]}}}})";
  const Case cases[] = {
      {"unsupported host ignores the policy",
       false,
       kIsolate,
       false,
       {},
       "unsupported: Host isolation is not supported"},
      {"isolation with allowed processes, shorter names first",
       true,
       kIsolate,
       true,
       {"a.exe", "b.exe", "cc.exe"},
       "success: Successfully read host isolation configuration (enabled)"},
      {"no isolation map",
       true,
       "{}",
       false,
       {},
       "success: Successfully read host isolation configuration (disabled)"},
      {"enabled of the wrong kind",
       true,
       R"({"actions":{"windows":{"host_isolation":{"enabled":"yes"}}}})",
       false,
       {},
       "success: Successfully read host isolation configuration (disabled)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MetadataThread::ResetHostIsolationSupportedForTest();
    if (c.supported) MetadataThread::SetHostIsolationSupported();
    auto out = tktest::ReadSection<PolicyConfig::HostIsolationSection>(c.json);
    const auto& s = *out.section;
    EXPECT_EQ(out.status, kStatusSuccess);
    EXPECT_EQ(s.enabled, c.enabled);
    EXPECT_TRUE(s.allowedByAdvancedPolicy);
    EXPECT_TRUE(s.isolationSwitchA && s.isolationSwitchB);
    std::vector<std::string> names;
    for (const StringLib::Unicode& name : s.allowedProcesses) names.push_back(name.GetUtf8());
    EXPECT_EQ(names, c.processes);
    EXPECT_EQ(tktest::Answer(out.response, Response::kConfigureHostIsolation), c.answer);
  }
}

}  // namespace
