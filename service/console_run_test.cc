#include "service/console_run.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "comms/output_health.h"
#include "core/logging/log_capture_test_util.h"
#include "policy/interfaces/policy_outputs.h"
#include "testing/sandbox_fixture.h"

namespace {

class ConsoleRunTest : public tktest::SandboxFixture {
 protected:
  void SetUp() override {
    SandboxFixture::SetUp();
    previous_ = AppliedPolicyInfo::Get();
    AppliedPolicySnapshot applied;
    applied.policyId = "console-run-test-policy";
    applied.status = "success";
    AppliedPolicyInfo::Set(applied);
    ConsoleRun::Begin();
  }
  void TearDown() override {
    Comms::ClearDegraded(Comms::kHealthOutput);
    ConsoleRun::End();
    AppliedPolicyInfo::Set(previous_);
    SandboxFixture::TearDown();
  }

  // The console run's state lines logged so far.
  static std::vector<std::string> StateLines(const tktest::LogCapture& log) {
    std::vector<std::string> lines;
    for (const tktest::LogCapture::Line& line : log.lines()) {
      const size_t at = line.text.find("Tarnvik Vodazere is ");
      if (line.level != kLogNotice || at == std::string::npos) continue;
      const std::string text = line.text.substr(at);
      lines.push_back(text.substr(0, text.find(';')));
    }
    return lines;
  }

  AppliedPolicySnapshot previous_;
};

// With an output that cannot be reached, the ready line says DEGRADED and
// why as soon as the pipeline knows it, though the link's report still says
// HEALTHY; the link's later report of the same fault is no new line, and
// the output that writes again is one.
TEST_F(ConsoleRunTest, TheReadyLineSaysTheOutputPipelinesState) {
  tktest::LogCapture log(kLogNotice);
  const std::string reason = "the output Lodestack at http://127.0.0.1:9 cannot be reached";
  Comms::SetDegraded(Comms::kHealthOutput, reason);
  ConsoleRun::OnStateReport("HEALTHY", "");
  ConsoleRun::OnStateReport("DEGRADED", "Unable to connect to output server");
  Comms::ClearDegraded(Comms::kHealthOutput);
  ConsoleRun::OnStateReport("HEALTHY", "");
  EXPECT_EQ(StateLines(log),
            (std::vector<std::string>{"Tarnvik Vodazere is ready: DEGRADED (" + reason + ")",
                                      "Tarnvik Vodazere is now HEALTHY"}));
}

TEST_F(ConsoleRunTest, AHealthyPipelineLeavesTheLinksState) {
  tktest::LogCapture log(kLogNotice);
  ConsoleRun::OnStateReport("HEALTHY", "");
  ConsoleRun::OnStateReport("DEGRADED", "Unable to connect to output server");
  EXPECT_EQ(StateLines(log),
            (std::vector<std::string>{"Tarnvik Vodazere is ready: HEALTHY",
                                      "Tarnvik Vodazere is now DEGRADED (Unable to connect to "
                                      "output server)"}));
}

}  // namespace
