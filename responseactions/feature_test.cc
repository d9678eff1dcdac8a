// The feature itself: its configuration and threads, the listing and the
// cancel walk, the response document, the back-off and time-out of an
// action, and the canceled-actions registry.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/logging/log_capture_test_util.h"
#include "policy/apply/policy_response.h"
#include "responseactions/action_retry.h"
#include "responseactions/response_actions_test_util.h"

namespace {

namespace fs = std::filesystem;
using tkprobe::CodeOf;

class FeatureTest : public tkprobe::FeatureFixture {
 protected:
  // A process step that runs until the transaction is canceled or the
  // feature stops, marking it as started.
  tkprobe::ProbeKind::Process Blocking() {
    return [this](ResponseActions::Transaction& t) {
      t.state = 3;
      ++started_count_;
      for (;;) {
        const NimboStatus status = ResponseActions::CheckInterruption(t);
        if (status != kStatusSuccess) return status;
        ResponseActions::WaitPass();
      }
    };
  }
  std::atomic<int> started_count_{0};
};

std::string ConfigureStatus(const Quorvel::QuorvelMap& response, std::string* message = nullptr) {
  Quorvel::QuorvelMap entry;
  uint64_t count = 0;
  (void)response.GetVectorSize("actions", count);
  for (uint64_t i = 0; i < count; ++i) {
    (void)response.GetMapAt("actions", i, entry);
    std::string name, status;
    (void)entry.GetString("name", name);
    if (name != "configure_response_actions") continue;
    (void)entry.GetString("status", status);
    if (message != nullptr) (void)entry.GetString("message", *message);
    return status;
  }
  return "";
}

bool AllThreadsRunning() {
  for (const auto& [name, state] : ResponseActions::WorkerThreadStatesForTesting()) {
    if (state != ThreadState::kRunning) return false;
  }
  return true;
}

// A volume below its thresholds that counts how often it is asked about
// room it already lacks (needed bytes 0).
class LowDisk final : public ResponseActions::DiskSpace {
 public:
  bool IsLow(uint64_t needed_bytes) override {
    if (needed_bytes == 0) asked_now.fetch_add(1);
    return true;
  }
  std::atomic<int> asked_now{0};
};

TEST_F(FeatureTest, ConfigurationStartsTheNineThreadsOnceAndRetriesOneThatFailed) {
  ASSERT_EQ(ResponseActions::Start(), kStatusSuccess);
  started_ = true;
  for (const auto& [name, state] : ResponseActions::WorkerThreadStatesForTesting()) {
    EXPECT_EQ(state, ThreadState::kCreated) << name << ": started before the configuration";
  }
  PolicyConfig::ArtifactMap artifacts;
  Quorvel::QuorvelMap response;
  std::string message;
  EXPECT_EQ(ResponseActions::OnConfiguration(nullptr, artifacts, response), kStatusSuccess);
  EXPECT_EQ(ConfigureStatus(response, &message), "failure");
  EXPECT_EQ(message, "Failed to configure maristo API for response actions");

  ResponseActions::FailThreadStartForTesting("responseActionsScanThread");
  tktest::LogCapture log(kLogError);
  response = Configure();
  EXPECT_EQ(ConfigureStatus(response, &message), "failure");
  EXPECT_EQ(message, "Failed to start one or more resources needed to respond to actions");
  EXPECT_EQ(log.Count(kLogError, "Failed to start 'scan' Response Actions thread"), 1u);
  EXPECT_FALSE(AllThreadsRunning());

  ResponseActions::FailThreadStartForTesting("");
  response = Configure(60);
  EXPECT_EQ(ConfigureStatus(response, &message), "success");
  EXPECT_EQ(message, "Successfully configured response actions");
  EXPECT_TRUE(AllThreadsRunning());
  EXPECT_EQ(ResponseActions::CopySettings().actionTimeoutSeconds, 60u);
  const auto names = ResponseActions::WorkerThreadStatesForTesting();
  ASSERT_EQ(names.size(), 9u);

  // Later configurations refresh the settings and leave the threads.
  auto disk = std::make_shared<LowDisk>();
  EXPECT_EQ(ResponseActions::SetDiskSpace(disk), nullptr);
  response = Configure(120);
  EXPECT_EQ(ResponseActions::SetDiskSpace(nullptr), disk);
  EXPECT_EQ(disk->asked_now.load(), 1);
  EXPECT_EQ(ConfigureStatus(response, &message), "warning");
  EXPECT_EQ(message, "Disk free space is below configured threshold for response actions.");
  EXPECT_EQ(ResponseActions::CopySettings().actionTimeoutSeconds, 120u);
  EXPECT_TRUE(AllThreadsRunning());

  ResponseActions::OnAgentPid(4321);
  EXPECT_EQ(ResponseActions::AgentPid(), 4321);
  ResponseActions::OnAgentPid(-1);
  EXPECT_EQ(ResponseActions::AgentPid(), -1);

  // The stop joins every thread; listing and cancelling still answer.
  StopFeature();
  for (const auto& [name, state] : ResponseActions::WorkerThreadStatesForTesting()) {
    EXPECT_EQ(state, ThreadState::kJoined) << name;
  }
  std::vector<ResponseActions::ActionSummary> actions;
  EXPECT_EQ(ResponseActions::ListActions(actions), kStatusSuccess);
  EXPECT_EQ(ResponseActions::CancelAction("nobody", false, ""), kStatusNotFound);
}

TEST_F(FeatureTest, CancelEndsAQueuedActionAtOnceAndTheRunningOneThroughItsThread) {
  StartFeature();
  probe_->SetProcess(Blocking());
  Queue("first");
  ASSERT_TRUE(tktest::WaitFor([&] { return started_count_.load() == 1; }));
  Queue("second");
  Queue("third");

  std::vector<ResponseActions::ActionSummary> actions;
  ASSERT_EQ(ResponseActions::ListActions(actions), kStatusSuccess);
  ASSERT_EQ(actions.size(), 3u);
  EXPECT_EQ(actions[0].id, "first");
  EXPECT_EQ(actions[0].state, "processing");
  EXPECT_EQ(actions[0].type, "test-probe");
  EXPECT_EQ(actions[0].comment, "comment of first");
  EXPECT_EQ(actions[1].state, "queued");

  EXPECT_EQ(ResponseActions::CancelAction("", false, "c-0"), kStatusInvalidParameter);
  EXPECT_EQ(ResponseActions::CancelAction("unknown", false, "c-0"), kStatusNotFound);

  // A queued one is answered at once, before the call returns.
  EXPECT_EQ(ResponseActions::CancelAction("second", false, "c-1"), kStatusCanceled);
  auto responses = sent_->For("second");
  ASSERT_EQ(responses.size(), 1u);
  EXPECT_EQ(CodeOf(responses[0]), "ra_test-probe_error_canceled");
  std::string by, id;
  EXPECT_EQ(responses[0].GetStringByPath("EndpointActions.data.output.content.canceled_by", by),
            kStatusSuccess);
  EXPECT_EQ(by, "action");
  EXPECT_EQ(responses[0].GetStringByPath("EndpointActions.data.output.content.canceled_id", id),
            kStatusSuccess);
  EXPECT_EQ(id, "c-1");
  EXPECT_FALSE(fs::exists(TransactionPath("second")));

  // The running one is marked and ends through its own thread; a cancel
  // from the local command channel names no cancel action.
  EXPECT_EQ(ResponseActions::CancelAction("first", false, ""), kStatusCanceled);
  actions.clear();
  (void)ResponseActions::ListActions(actions);
  ASSERT_FALSE(actions.empty());
  if (actions[0].id == "first") {
    EXPECT_EQ(actions[0].state, "canceling");
  }
  ASSERT_TRUE(WaitForResponses("first"));
  responses = sent_->For("first");
  EXPECT_EQ(CodeOf(responses[0]), "ra_test-probe_error_canceled");
  by.clear();
  (void)responses[0].GetStringByPath("EndpointActions.data.output.content.canceled_by", by);
  EXPECT_EQ(by, "manual");
  EXPECT_NE(responses[0].GetStringByPath("EndpointActions.data.output.content.canceled_id", id),
            kStatusSuccess);

  // The third runs next; a second cancel of it is still a success.
  ASSERT_TRUE(tktest::WaitFor([&] { return started_count_.load() == 2; }));
  EXPECT_EQ(ResponseActions::CancelAction("third", true, "c-3"), kStatusCanceled);
  EXPECT_EQ(ResponseActions::CancelAction("third", true, "c-4"), kStatusCanceled);
  ASSERT_TRUE(WaitForResponses("third"));
  EXPECT_EQ(sent_->For("third").size(), 1u);
  (void)sent_->For("third")[0].GetStringByPath("EndpointActions.data.output.content.canceled_id",
                                               id);
  EXPECT_EQ(id, "c-3");
}

// A state of the worker threads in which every one has ended.
bool AllThreadsEnded() {
  for (const auto& [name, state] : ResponseActions::WorkerThreadStatesForTesting()) {
    if (state != ThreadState::kFinished && state != ThreadState::kJoined) return false;
  }
  return true;
}

ThreadState StateOf(const std::string& name) {
  for (const auto& [thread, state] : ResponseActions::WorkerThreadStatesForTesting()) {
    if (thread == name) return state;
  }
  return ThreadState::kCreated;
}

// A host without actions keeps none of the nine threads: they end idle, the
// next action starts its kind's again, and a response held for the agent id
// on a thread of its own starts one that sends it.
TEST_F(FeatureTest, IdleThreadsEndAndAnActionOrAHeldResponseStartsThemAgain) {
  ResponseActions::SetIdlePassesForTesting(2);
  StartFeature();
  ASSERT_TRUE(tktest::WaitFor(AllThreadsEnded));

  Queue("after-idle");
  ASSERT_TRUE(WaitForResponses("after-idle"));
  EXPECT_EQ(CodeOf(sent_->For("after-idle")[0]), "ra_test-probe_success_done");
  ASSERT_TRUE(tktest::WaitFor(AllThreadsEnded));

  ResponseActionsCommon::SetAgentIdAttemptsForTesting(1);
  ProcessIdentity::SetAgentId("");
  Quorvel::QuorvelMap content;
  ASSERT_EQ(content.SetString("code", "ra_test-probe_success_done"), kStatusSuccess);
  ResponseActionsCommon::SendActionResponse("test-probe", "", "held", NowSeconds(), content, "");
  EXPECT_EQ(ResponseActionsCommon::HeldResponseCount(), 1u);
  ASSERT_TRUE(tktest::WaitFor(
      [] { return StateOf("responseActionsPutFileProcessThread") == ThreadState::kRunning; }));
  ProcessIdentity::SetAgentId(tkprobe::kAgentId);
  ASSERT_TRUE(WaitForResponses("held"));
  EXPECT_EQ(ResponseActionsCommon::HeldResponseCount(), 0u);
  ASSERT_TRUE(tktest::WaitFor(AllThreadsEnded));
  EXPECT_EQ(sent_->For("after-idle").size(), 1u);
}

TEST_F(FeatureTest, AStopLeavesTheRunningTransactionForTheNextStart) {
  StartFeature();
  probe_->SetProcess(Blocking());
  Queue("interrupted");
  ASSERT_TRUE(tktest::WaitFor([&] { return started_count_.load() == 1; }));
  StopFeature();
  EXPECT_TRUE(sent_->For("interrupted").empty());
  EXPECT_TRUE(fs::exists(TransactionPath("interrupted") + "/state.json"));
  Restart();
  ASSERT_TRUE(WaitForResponses("interrupted"));
  EXPECT_EQ(CodeOf(sent_->For("interrupted")[0]), "ra_test-probe_success_done");
}

TEST_F(FeatureTest, TheResponseDocumentCarriesTheActionAndIsSentOnlyWithAnAgentId) {
  Quorvel::QuorvelMap content;
  ASSERT_EQ(content.SetString("code", "ra_test-probe_success_done"), kStatusSuccess);
  Quorvel::QuorvelMap document;
  ASSERT_EQ(ResponseActionsCommon::BuildActionResponse(document, content, "doc-1", 1767225600,
                                                       1767225661, "test-probe", "", ""),
            kStatusSuccess);
  EXPECT_TRUE(content.IsEmpty());
  std::string text;
  const struct {
    const char* path;
    const char* value;
  } fields[] = {
      {"@timestamp", "2026-01-01T00:01:01.000Z"},
      {"EndpointActions.completed_at", "2026-01-01T00:01:01.000Z"},
      {"EndpointActions.started_at", "2026-01-01T00:00:00.000Z"},
      {"EndpointActions.action_id", "doc-1"},
      {"EndpointActions.input_type", "endpoint"},
      {"EndpointActions.data.command", "test-probe"},
      {"EndpointActions.data.comment", ""},
      {"EndpointActions.data.output.type", "json"},
      {"EndpointActions.data.output.content.code", "ra_test-probe_success_done"},
      {"agent.id", tkprobe::kAgentId},
      {"data_stream.type", "logs"},
      {"data_stream.dataset", "endpoint.action.responses"},
      {"data_stream.namespace", "default"},
  };
  for (const auto& field : fields) {
    EXPECT_EQ(document.GetStringByPath(field.path, text), kStatusSuccess) << field.path;
    EXPECT_EQ(text, field.value) << field.path;
  }
  EXPECT_FALSE(document.HasKey("error"));

  // Without a data stream nothing goes out.
  Agent::SetDataStreams({}, {}, {});
  tktest::LogCapture log(kLogError);
  Quorvel::QuorvelMap none;
  ResponseActionsCommon::SendActionResponse("test-probe", "", "doc-2", 1767225600, none, "x");
  EXPECT_EQ(log.Count(kLogError, "Failed to create action response for doc-2, this will cause"),
            1u);
  EXPECT_EQ(sent_->Count(), 0u);
  Agent::SetDataStreams({{14, "logs"}}, {{14, "endpoint.action.responses"}}, {{14, "default"}});

  // An agent id that is still unknown after the wait holds the response
  // until it is known; it never goes out with an empty id.
  ResponseActionsCommon::SetAgentIdAttemptsForTesting(3);
  ProcessIdentity::SetAgentId("");
  Quorvel::QuorvelMap failed;
  (void)failed.SetString("code", "ra_test-probe_error_failure");
  ResponseActionsCommon::SendActionResponse("test-probe", "", "doc-3", 1767225600, failed,
                                            "Action failed. Check Vodazere logs for details");
  EXPECT_EQ(log.Count(kLogError, "Agent ID unknown"), 1u);
  EXPECT_EQ(sent_->Count(), 0u);
  EXPECT_EQ(ResponseActionsCommon::HeldResponseCount(), 1u);
  EXPECT_EQ(ResponseActionsCommon::SendHeldResponses(), 0u);
  ProcessIdentity::SetAgentId(tkprobe::kAgentId);
  StartFeature();  // the worker threads send what is held
  ASSERT_TRUE(WaitForResponses("doc-3"));
  const auto sent = sent_->For("doc-3");
  const Quorvel::QuorvelMap& held = sent[0];
  EXPECT_EQ(held.GetStringByPath("agent.id", text), kStatusSuccess);
  EXPECT_EQ(text, tkprobe::kAgentId);
  EXPECT_EQ(held.GetStringByPath("error.message", text), kStatusSuccess);
  EXPECT_EQ(text, "Action failed. Check Vodazere logs for details");
  EXPECT_EQ(ResponseActionsCommon::HeldResponseCount(), 0u);
}

// The back-off and the time-out run on the manual clock, which this test
// moves by hand.
class RetryTest : public tktest::SandboxFixture {
 protected:
  void SetUp() override {
    SandboxFixture::SetUp();
    ResponseActions::ResetForTesting();
  }
  void TearDown() override {
    ResponseActions::ResetForTesting();
    SandboxFixture::TearDown();
  }
  // Waits until a wait on the clock later than the last one seen began.
  bool NextWaiter() {
    return tktest::WaitFor([&] {
      for (const auto& waiter : winemu::ManualClock::WaitersForTesting()) {
        if (waiter.serial > seen_) {
          seen_ = waiter.serial;
          return true;
        }
      }
      return false;
    });
  }
  winemu::ScopedManualClock clock_;
  uint64_t seen_ = 0;
};

TEST_F(RetryTest, WaitsDoubleUpToFifteenMinutesAndEndAtACancelOrAStop) {
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  ResponseActions::ActionRetry retry(cancel);
  const uint64_t expected[] = {28125, 56250, 112500, 225000, 450000, 900000, 900000, 900000};
  for (const uint64_t delay : expected) {
    SCOPED_TRACE(delay);
    EXPECT_EQ(retry.NextDelayMs(), delay);
    std::atomic<bool> done{false};
    NimboStatus status = kStatusUndefinedError;
    std::thread waiter([&] {
      status = retry.Wait();
      done.store(true);
    });
    ASSERT_TRUE(NextWaiter());
    clock_->Advance(delay - 1);
    ASSERT_TRUE(NextWaiter()) << "the wait ended before its delay";
    EXPECT_FALSE(done.load());
    clock_->Advance(1);
    waiter.join();
    EXPECT_EQ(status, kStatusSuccess);
  }
  // A new call starts again at the shortest delay.
  EXPECT_EQ(ResponseActions::ActionRetry(cancel).NextDelayMs(), 28125u);

  // A cancel during a long wait ends it within the second.
  NimboStatus status = kStatusUndefinedError;
  std::thread canceled([&] { status = retry.Wait(); });
  ASSERT_TRUE(NextWaiter());
  cancel->store(true);
  clock_->Advance(1000);
  canceled.join();
  EXPECT_EQ(status, kStatusCanceled);

  // So does the feature's stop.
  cancel->store(false);
  std::thread stopped([&] { status = retry.Wait(); });
  ASSERT_TRUE(NextWaiter());
  ResponseActions::Stop();
  clock_->Advance(1000);
  stopped.join();
  EXPECT_EQ(status, kStatusShuttingDown);
}

TEST_F(RetryTest, AnActionExpiresOnlyAfterMoreThanItsTimeOut) {
  const int64_t now = static_cast<int64_t>(
      (winemu::GetSystemTimeAsFileTime() - winemu::kFileTimeUnixEpoch) / 10000000ull);
  struct Case {
    uint64_t timeout;
    int64_t age;
    NimboStatus status;
    const char* line;
  } cases[] = {
      {1814400, 1814400, kStatusSuccess, nullptr},
      {1814400, 1814401, kStatusUnreachable,
       "Action has been terminated after 21 days 0 hours 0 "
       "minutes"},
      {60, 90061, kStatusUnreachable, "Action has been terminated after 1 days 1 hours 1 minutes"},
      {60, 60, kStatusSuccess, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.age);
    {
      Mutex::LockGuard hold(ResponseActions::State().settingsLock);
      ResponseActions::State().settings.actionTimeoutSeconds = c.timeout;
    }
    ResponseActions::TransactionCommon action("test-probe", nullptr);
    action.actionId = "old-1";
    action.startTime = now - c.age;
    tktest::LogCapture log(kLogError);
    EXPECT_EQ(ResponseActions::ActionRetry::CheckExpired(action), c.status);
    if (c.line != nullptr) {
      EXPECT_EQ(log.Count(kLogError, std::string("[test-probe][old-1] ") + c.line), 1u);
    }
  }
}

// The time-out ends an old transaction that is still retrying after a
// restart: its age counts from the start time kept in its state file.
TEST_F(FeatureTest, TheTimeOutEndsAnOldTransactionThatStillRetries) {
  std::atomic<int> attempts{0};
  auto retrying = [&](ResponseActions::Transaction& t) {
    const ResponseActions::TransactionCommon common = t.MakeCommon();
    ResponseActions::ActionRetry retry(t.cancelFlag);
    for (;;) {
      NimboStatus status = ResponseActions::ActionRetry::CheckExpired(common);
      if (status != kStatusSuccess) return status;
      ++attempts;  // the server refuses every attempt
      status = retry.Wait();
      if (status != kStatusSuccess) return status;
    }
  };
  StartFeature();
  probe_->SetProcess(retrying);
  tktest::LogCapture log(kLogError);
  Queue("long-1");
  ASSERT_TRUE(tktest::WaitFor([&] { return attempts.load() >= 2; }));
  // The service restarts and the action retries on; 21 days after it
  // came it is given up.
  attempts.store(0);
  Restart(retrying);
  ASSERT_TRUE(tktest::WaitFor([&] { return attempts.load() >= 1; }));
  clock_->clock().Advance(1814401000);
  ASSERT_TRUE(WaitForResponses("long-1"));
  const auto responses = sent_->For("long-1");
  ASSERT_EQ(responses.size(), 1u);
  EXPECT_EQ(CodeOf(responses[0]), "ra_test-probe_error_failure");
  EXPECT_EQ(log.Count(kLogError, "[test-probe][long-1] Action has been terminated after 21 days"),
            1u);
  ASSERT_TRUE(tktest::WaitFor([&] { return probe_->kind().Size() == 0; }));
  EXPECT_FALSE(fs::exists(TransactionPath("long-1")));
}

TEST(CanceledActions, EvictsThePutLongestAgoAndLookupsKeepTheOrder) {
  ResponseActions::CanceledActions registry;
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(registry.Put("id-" + std::to_string(i), {"c", i}), kStatusSuccess);
  }
  ResponseActions::CanceledAction value;
  EXPECT_EQ(registry.Get("id-0", value), kStatusSuccess);           // no refresh
  ASSERT_EQ(registry.Put("id-1", {"again", 500}), kStatusSuccess);  // moves to the front
  ASSERT_EQ(registry.Put("id-100", {"c", 100}), kStatusSuccess);
  EXPECT_EQ(registry.Get("id-0", value), kStatusNotFound) << "looked up, still evicted";
  EXPECT_EQ(registry.Get("id-1", value), kStatusSuccess);
  EXPECT_EQ(value.cancelId, "again");
  EXPECT_EQ(registry.size(), 100u);
  registry.Erase("absent");
  EXPECT_EQ(registry.size(), 100u);
  EXPECT_EQ(registry.hits(), 2);
  EXPECT_EQ(registry.misses(), 1);
  EXPECT_EQ(registry.ExpiredKeys(3).size(), 2u);  // id-2 and id-3
  registry.Clear();
  EXPECT_EQ(registry.hits(), 0);
  EXPECT_EQ(registry.size(), 0u);
}

}  // namespace
