// The program's answers to the local commands: a feature the core run has
// not started answers no command as if it had, and the test-output command
// cancels the management server's back-off, so that the next user-artifact
// download is not held back by earlier failures.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "policy/policy_config.h"
#include "service/commands/local_commands.h"
#include "service/service_comms.h"
#include "testing/sandbox_fixture.h"

namespace {

using LocalCommands::Feature;

class ProgramFeaturesTest : public tktest::SandboxFixture {
 protected:
  void SetUp() override {
    SandboxFixture::SetUp();
    previous_ = LocalCommands::UseFeatures(nullptr);
  }
  void TearDown() override {
    (void)LocalCommands::UseFeatures(previous_);
    SandboxFixture::TearDown();
  }
  std::shared_ptr<LocalCommands::Features> previous_;
};

TEST_F(ProgramFeaturesTest, AFeatureNotStartedAnswersNoCommand) {
  for (Feature feature : {Feature::kAgentLink, Feature::kResponseActions, Feature::kMetadata,
                          Feature::kDiagnostics}) {
    LocalCommands::SetFeatureRunning(feature, false);
  }
  const struct {
    const char* name;
    NimboStatus (*handler)(const std::string&, std::string&);
    std::string request;
    NimboStatus expected;
  } kCases[] = {
      {"list actions", &ServiceComms::HandleActions, R"({"action_id_to_cancel": ""})",
       kStatusNotImplemented},
      {"cancel an action", &ServiceComms::HandleActions, R"({"action_id_to_cancel": "a1"})",
       kStatusNotImplemented},
      {"send metadata", &ServiceComms::HandleSendMetadata, "", kStatusNotImplemented},
      {"diagnostics archive", &ServiceComms::HandleDiagnostics, std::string(1, '\0'),
       kStatusNotImplemented},
      // No metrics document: no file written.
      {"write metrics", &ServiceComms::HandleWriteMetrics, "", kStatusNotFound},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string reply = "stale";
    EXPECT_EQ(c.handler(c.request, reply), c.expected);
  }
  LocalCommands::Features& features = LocalCommands::ProgramFeatures();
  EXPECT_FALSE(features.AgentConnected());
  uint32_t pid = 77;
  EXPECT_FALSE(features.AgentPid(pid));
  EXPECT_EQ(pid, 77u);
}

TEST_F(ProgramFeaturesTest, TestOutputCancelsTheManagementBackoff) {
  ArtifactDownloadSettings& downloads = PolicyConfig::GetInstance().downloads();
  downloads.SetUserArtifactBackoff({5, 123456789});
  std::string reply;
  ASSERT_EQ(ServiceComms::HandleTestOutput("", reply), kStatusSuccess);
  const Artifacts::UserArtifactBackoff after = downloads.GetUserArtifactBackoff();
  EXPECT_EQ(after.failureCount, 0u);
  EXPECT_EQ(after.retryDeadline, 0u);
}

}  // namespace
