// The fixture of the response-action tests: a sandbox of its own, a manual
// clock kept moving, a known agent id and action-response data stream, the
// output intake captured, and the feature started with the test-only kind
// installed. A restart stops the feature, forgets what the process held
// (as a new process would) and starts it again over the same state files.
// Confined to the test's thread.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "policy/policy_config.h"
#include "policy/sections/config_sections.h"
#include "policy/settings/process_identity.h"
#include "responseactions/action_response.h"
#include "responseactions/cancel_action.h"
#include "responseactions/feature_state.h"
#include "responseactions/probe_kind_test_util.h"
#include "rules/common_schema/agent_state.h"
#include "testing/clock_pump.h"
#include "testing/sandbox_fixture.h"
#include "testing/wait_for.h"
#include "winemu/base/clock.h"
#include "winemu/files/volumes/volumes.h"

namespace tkprobe {

inline constexpr char kAgentId[] = "ra-test-agent";

class FeatureFixture : public tktest::SandboxFixture {
 protected:
  void SetUp() override {
    SandboxFixture::SetUp();
    clock_.emplace();
    pump_.emplace(clock_->clock(), 20);
    ResponseActions::ResetForTesting();
    ProcessIdentity::SetAgentId(kAgentId);
    Agent::SetDataStreams({{14, "logs"}}, {{14, "endpoint.action.responses"}}, {{14, "default"}});
    ResponseActionsCommon::SetAgentIdAttemptsForTesting(30);
    sent_.emplace();
  }

  void TearDown() override {
    StopFeature();
    ResponseActions::Cancel::UninstallCancelAction();
    PolicyConfig::GetInstance().ClearConfigCallbacks();
    ResponseActions::ResetForTesting();
    sent_.reset();
    pump_.reset();
    clock_.reset();
    Agent::SetDataStreams({}, {}, {});
    ProcessIdentity::SetAgentId("");
    SandboxFixture::TearDown();
  }

  // Start, the test kind, and the first configuration (threads start).
  void StartFeature() {
    ASSERT_EQ(ResponseActions::Start(), kStatusSuccess);
    probe_ = std::make_unique<ProbeKind>();
    probe_->Install();
    started_ = true;
    Configure();
  }
  void StopFeature() {
    if (!started_) return;
    ResponseActions::Stop();
    if (probe_) probe_->Uninstall();
    started_ = false;
  }
  // The process ends and a new one starts over the same files.
  void Restart(ProbeKind::Process process = {}) {
    StopFeature();
    ResponseActions::ResetForTesting();
    ASSERT_EQ(ResponseActions::Start(), kStatusSuccess);
    probe_ = std::make_unique<ProbeKind>();
    probe_->SetProcess(std::move(process));
    probe_->Install();
    started_ = true;
    Configure();
  }

  // Applied to the policy section of every later configuration (a restart's
  // included), before the feature sees it.
  std::function<void(PolicyConfig::ResponseActionsSection&)> section_change_;

  Quorvel::QuorvelMap Configure(uint64_t timeout_seconds = 1814400) {
    auto section = std::make_shared<PolicyConfig::ResponseActionsSection>();
    section->actionTimeoutSeconds = timeout_seconds;
    if (section_change_) section_change_(*section);
    PolicyConfig::ArtifactMap artifacts;
    Quorvel::QuorvelMap response;
    EXPECT_EQ(ResponseActions::OnConfiguration(section, artifacts, response), kStatusSuccess);
    return response;
  }

  // Queues a probe action as the intake's start operation does.
  void Queue(const std::string& id, const std::string& payload = "p") {
    ResponseActions::ActionRequest request;
    request.command = kProbeCommand;
    request.actionId = id;
    request.comment = "comment of " + id;
    request.receivedAt = NowSeconds();
    probe_->Start(request, payload);
  }

  int64_t NowSeconds() {
    return static_cast<int64_t>((winemu::GetSystemTimeAsFileTime() - winemu::kFileTimeUnixEpoch) /
                                10000000ull);
  }

  // Waits until `count` responses were sent for the action.
  bool WaitForResponses(const std::string& id, size_t count = 1) {
    return tktest::WaitFor([&] { return sent_->For(id).size() >= count; });
  }

  // The Linux path of the probe kind's state directory and of one
  // transaction directory in it.
  std::string KindDirectory() {
    std::string path;
    EXPECT_TRUE(winemu::DosPathToLinux(ResponseActions::KindStateDirectory(kProbeCommand), &path));
    return path;
  }
  std::string TransactionPath(const std::string& id) { return KindDirectory() + "/" + id; }

  std::optional<winemu::ScopedManualClock> clock_;
  std::optional<tktest::ClockPump> pump_;
  std::optional<SentDocuments> sent_;
  std::unique_ptr<ProbeKind> probe_;
  bool started_ = false;
};

}  // namespace tkprobe
