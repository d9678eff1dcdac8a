// The proof of a response action on its own: the agent id it is checked
// against is read before any wait, so an action for a known id is decided
// at once, and one that comes while the id is unknown waits for it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "agent/internal/actions_stream.h"
#include "document/values/quorvel_map.h"
#include "policy/apply/signed_policy.h"
#include "policy/settings/process_identity.h"
#include "testing/policy_signer.h"
#include "testing/sandbox_fixture.h"
#include "winemu/base/clock.h"

namespace {

class ActionIntakeTest : public tktest::SandboxFixture {
 protected:
  void SetUp() override {
    SandboxFixture::SetUp();
    SignedPolicy::SetVerificationKey(signer_.PublicKeyDer());
    AgentComms::SetAgentIdAttemptsForTesting(3);
  }
  void TearDown() override {
    AgentComms::SetAgentIdAttemptsForTesting(30);
    ProcessIdentity::SetAgentId("");
    SignedPolicy::SetVerificationKey({});
    SandboxFixture::TearDown();
  }

  // Verifies the action on a thread of its own under the manual clock, and
  // waits until it is decided or waits on the clock itself.
  struct Run {
    std::thread thread;
    std::mutex lock;
    std::condition_variable changed;
    bool done = false;
    NimboStatus status = kStatusUndefinedError;
    std::string id, command;
  };
  void Start(Run& run, const std::string& action) {
    run.thread = std::thread([&run, action] {
      Quorvel::QuorvelMap document;
      std::string id, command, comment;
      bool signature_failed = false;
      const NimboStatus status =
          AgentComms::VerifyAction(action, document, id, command, comment, signature_failed);
      std::lock_guard<std::mutex> hold(run.lock);
      run.status = status;
      run.id = id;
      run.command = command;
      run.done = true;
      run.changed.notify_all();
    });
  }
  // True once the run is decided; false once it begins a wait on the
  // manual clock (a wait after the last one this saw).
  bool DecidedWithoutWaiting(Run& run) {
    for (;;) {
      std::unique_lock<std::mutex> hold(run.lock);
      if (run.changed.wait_for(hold, std::chrono::milliseconds(1), [&] { return run.done; })) {
        return true;
      }
      for (const auto& waiter : winemu::ManualClock::WaitersForTesting()) {
        if (waiter.serial > last_wait_) {
          last_wait_ = waiter.serial;
          return false;
        }
      }
    }
  }

  tktest::PolicySigner signer_;
  winemu::ScopedManualClock clock_;
  uint64_t last_wait_ = 0;
};

TEST_F(ActionIntakeTest, AKnownAgentIdIsCheckedWithoutAWait) {
  ProcessIdentity::SetAgentId("agent-1");
  Run run;
  Start(run, signer_.SignedAction("a-1", "isolate", {"agent-1"}));
  const bool decided = DecidedWithoutWaiting(run);
  if (!decided) clock_->Advance(1000);  // let the waiting call end
  run.thread.join();
  EXPECT_TRUE(decided) << "the call waited with the agent id known";
  EXPECT_EQ(run.status, kStatusSuccess);
  EXPECT_EQ(run.id, "a-1");
  EXPECT_EQ(run.command, "isolate");
}

TEST_F(ActionIntakeTest, AnUnknownAgentIdIsWaitedForAndReadAfterTheWait) {
  Run run;
  Start(run, signer_.SignedAction("a-2", "isolate", {"agent-1"}));
  ASSERT_FALSE(DecidedWithoutWaiting(run)) << "no id yet: the call must wait for it";
  ProcessIdentity::SetAgentId("agent-1");
  clock_->Advance(1000);
  run.thread.join();
  EXPECT_EQ(run.status, kStatusSuccess) << "the id that came during the wait counts";
}

TEST_F(ActionIntakeTest, AnAgentIdThatNeverComesEndsAfterTheAttempts) {
  Run run;
  Start(run, signer_.SignedAction("a-3", "isolate", {"agent-1"}));
  for (int wait = 0; wait < 3; ++wait) {
    ASSERT_FALSE(DecidedWithoutWaiting(run)) << "wait " << wait;
    clock_->Advance(1000);
  }
  run.thread.join();
  EXPECT_EQ(run.status, kStatusRequestedFeatureIsNotConfigured);
}

}  // namespace
