#include "policy/apply/stored_policy.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/logging/log_capture_test_util.h"
#include "core/sync/thread.h"
#include "core/time/shared_timer.h"
#include "foundation/storage/vault_config.h"
#include "foundation/storage/vault_lib.h"
#include "policy/apply/apply_test_util.h"
#include "policy/apply/signed_policy.h"
#include "policy/interfaces/policy_outputs.h"
#include "policy/policy_config.h"
#include "testing/sandbox_fixture.h"
#include "testing/wait_for.h"
#include "winemu/base/clock.h"

namespace {

using tktest::FakeManager;
using tktest::Recorder;

// The real time the waits below give another thread.
// Bounds a wait for a condition only: a sanitizer build on a busy machine takes seconds
// to reach the first section callback.
constexpr std::chrono::seconds kWaitLimit{60};

class StoredPolicyTest : public tktest::SandboxFixture {
 protected:
  void SetUp() override {
    SandboxFixture::SetUp();
    Vault::ResetForTesting();
    VaultConfig::ResetForTesting();
    Recorder::Get().Reset();
    SignedPolicy::SetVerificationKey(signer_.PublicKeyDer());
    manager_ = std::make_shared<FakeManager>();
    manager_->InstallBoth();
    config_ = std::make_unique<PolicyConfig>();
    config_->SetArtifactsManager(manager_);
    tktest::RegisterAllCallbacks(*config_);
    AgentComms::agentConnected.store(true);
  }
  void TearDown() override {
    AgentComms::agentConnected.store(false);
    SignedPolicy::SetVerificationKey({});
    TamperProtection::SetPending(false);
    Features::SetFqdnEnabled(false);
    config_.reset();
    VaultConfig::ResetForTesting();
    Vault::ResetForTesting();
    SandboxFixture::TearDown();
  }

  void StoreInVault(const Quorvel::QuorvelMap& policy) {
    const std::string text = policy.ToJsonString();
    ASSERT_EQ(VaultConfig::StoreConfig(text.data(), text.size()), kStatusSuccess);
  }

  tktest::Signer signer_;
  std::shared_ptr<FakeManager> manager_;
  std::unique_ptr<PolicyConfig> config_;
  tktest::SentDocuments sent_;
};

TEST_F(StoredPolicyTest, SignedPolicyInTheVaultIsAppliedAtStart) {
  Quorvel::QuorvelMap policy = tktest::LoadFixture("full_policy.json");
  signer_.SignPolicy(policy, tktest::SignedData(true));
  StoreInVault(policy);
  tktest::LogCapture log(kLogInfo);

  EXPECT_EQ(config_->stored().ApplyPolicyFromVault(nullptr), kStatusSuccess)
      << sent_.Last().ToJsonString();
  EXPECT_EQ(Recorder::Get().Calls(), PolicyConfig::SeedingOrder());
  EXPECT_EQ(config_->state().GetPolicyName(), "Full Endpoint Policy");
  EXPECT_TRUE(Features::fqdnEnabled.load());
  EXPECT_TRUE(TamperProtection::IsPending());
  EXPECT_EQ(log.Count(kLogInfo, "Tamper protection enabled"), 1u);
  EXPECT_EQ(sent_.Count(), 1u);
}

// The tamper-protection mark a signed policy sets is lifted by its apply
// only when the program's host verifies the installed uninstall-protection
// artifacts; only a successful apply trims the process memory.
TEST_F(StoredPolicyTest, TheHostsUninstallProtectionLiftsThePendingMarkAndSuccessTrims) {
  tktest::FakePolicyHost& host = sent_.host();
  Quorvel::QuorvelMap policy = tktest::LoadFixture("full_policy.json");
  signer_.SignPolicy(policy, tktest::SignedData(true));

  ASSERT_EQ(config_->stored().ApplyStoredPolicy(policy, nullptr), kStatusSuccess);
  EXPECT_TRUE(TamperProtection::IsPending()) << "the artifacts do not verify";
  EXPECT_EQ(host.uninstallChecks, 1);
  EXPECT_EQ(host.trims, 1);
  EXPECT_EQ(host.offScheduleSends, 1);
  EXPECT_TRUE(host.lastPolicyChanged) << "the reason is the policy change";

  host.uninstallVerifies = true;
  ASSERT_EQ(config_->stored().ApplyStoredPolicy(policy, nullptr), kStatusSuccess);
  EXPECT_FALSE(TamperProtection::IsPending());
  EXPECT_EQ(host.uninstallChecks, 2);
  EXPECT_EQ(host.trims, 2);

  Recorder::Get().results["comms"] = kStatusInvalidConfiguration;
  EXPECT_EQ(config_->stored().ApplyStoredPolicy(policy, nullptr),
            kStatusPolicyWasAppliedButWithErrors);
  EXPECT_FALSE(TamperProtection::IsPending()) << "the check runs whatever the outcome";
  EXPECT_EQ(host.uninstallChecks, 3);
  EXPECT_EQ(host.trims, 2) << "a failed apply trims nothing";
}

TEST_F(StoredPolicyTest, PolicyThatDoesNotVerifyIsRefusedAndSecretsStayOutOfTheLog) {
  // An earlier verified policy stays in force.
  Quorvel::QuorvelMap first = tktest::LoadFixture("default_policy.json");
  signer_.SignPolicy(first, tktest::SignedData(false));
  (void)config_->stored().ApplyStoredPolicy(first, nullptr);
  Recorder::Get().Reset();

  tktest::Signer stranger;
  Quorvel::QuorvelMap unsigned_policy = tktest::LoadFixture("full_policy.json");
  Quorvel::QuorvelMap wrong_key = tktest::LoadFixture("full_policy.json");
  stranger.SignPolicy(wrong_key, tktest::SignedData(false));
  Quorvel::QuorvelMap tampered = tktest::LoadFixture("full_policy.json");
  signer_.SignPolicy(tampered, tktest::SignedData(false));
  const std::string other_data = "{\"agent\":{}}";
  ASSERT_EQ(tampered.SetStringByPath("inputs[0].signed.data", false,
                                     tktest::Signer::Base64(other_data.data(), other_data.size())),
            kStatusSuccess);
  const struct {
    const char* label;
    Quorvel::QuorvelMap* policy;
  } kCases[] = {{"no signed section", &unsigned_policy},
                {"signed by another key", &wrong_key},
                {"data changed after signing", &tampered}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    tktest::LogCapture log(kLogInfo);
    EXPECT_EQ(config_->stored().ApplyStoredPolicy(*c.policy, nullptr),
              kStatusInitialPolicyApplicationFailed);
    EXPECT_EQ(Recorder::Get().CallCount(), 0u);
    EXPECT_EQ(config_->state().GetPolicyName(), "Default Endpoint Policy");
    ASSERT_EQ(log.Count(kLogInfo, "Not applying unsigned policy from disk, policy: "), 1u);
    for (const auto& line : log.lines()) {
      for (const char* secret :
           {"s3cr3t-store-password", "c3RvcmUtYXBpLWtleQ==", "ZmFrZS1tYXJpc3RvLWFwaS1rZXk=",
            "cmVwdXRhdGlvbi1zZWNyZXQ=", "qa-test-credential-value", "pass-phrase-for-client-key"}) {
        EXPECT_EQ(line.text.find(secret), std::string::npos) << secret << " in " << line.text;
      }
    }
    EXPECT_GE(log.Count(kLogInfo, "<REDACTED>"), 1u);
    EXPECT_EQ(log.Count(kLogInfo, "Full Endpoint Policy"), 1u);  // the rest is shown
  }
}

TEST_F(StoredPolicyTest, UnsignedPolicyExplanations) {
  Quorvel::QuorvelMap upgrading = tktest::LoadFixture("unenrolled_policy.json");
  ASSERT_EQ(upgrading.SetString("state", "upgrading"), kStatusSuccess);
  Quorvel::QuorvelMap initial;
  ASSERT_EQ(initial.FromJson(VaultConfig::DefaultDocument(), 0), kStatusSuccess);
  const struct {
    const char* label;
    Quorvel::QuorvelMap policy;
    const char* want;
  } kCases[] = {
      {"unenrolled", tktest::LoadFixture("unenrolled_policy.json"),
       "Not applying policy from disk because Vodazere is unenrolled"},
      {"upgrading", std::move(upgrading),
       "Not applying policy from disk because Vodazere was prepared for upgrade"},
      {"default document", std::move(initial), "Not applying initial policy from disk"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    tktest::LogCapture log(kLogInfo);
    EXPECT_EQ(config_->stored().ApplyStoredPolicy(c.policy, nullptr),
              kStatusInitialPolicyApplicationFailed);
    EXPECT_EQ(log.Count(kLogInfo, c.want), 1u);
    EXPECT_FALSE(config_->state().IsParsed());
  }
  EXPECT_EQ(Recorder::Get().CallCount(), 0u);
}

TEST_F(StoredPolicyTest, VaultFailuresAreReportedAndNothingIsApplied) {
  const std::string not_json = "{\"revision\": 4, \"inputs\": [";
  ASSERT_EQ(VaultConfig::StoreConfig(not_json.data(), not_json.size()), kStatusSuccess);
  tktest::LogCapture log(kLogError);
  EXPECT_NE(config_->stored().ApplyPolicyFromVault(nullptr), kStatusSuccess);
  EXPECT_EQ(log.Count(kLogError, "Failed to load Vodazere config"), 1u);

  const std::string array = tktest::ReadFixture("malformed_not_object.json");
  ASSERT_EQ(VaultConfig::StoreConfig(array.data(), array.size()), kStatusSuccess);
  EXPECT_NE(config_->stored().ApplyPolicyFromVault(nullptr), kStatusSuccess);
  EXPECT_EQ(log.Count(kLogError, "Failed to load Vodazere config"), 2u);
  EXPECT_EQ(Recorder::Get().CallCount(), 0u);
  EXPECT_EQ(sent_.Count(), 0u);
}

TEST_F(StoredPolicyTest, PolicyWithoutIdentityIsAppliedWithDefaultsAndLoadConfigFails) {
  Quorvel::QuorvelMap policy = tktest::LoadFixture("malformed_missing_identity.json");
  signer_.SignPolicy(policy, tktest::SignedData(false));
  EXPECT_EQ(config_->stored().ApplyStoredPolicy(policy, nullptr),
            kStatusInitialPolicyApplicationFailed);
  EXPECT_EQ(config_->state().GetPolicyId(), "11111111-1111-1111-1111-111111111111");
  EXPECT_EQ(tktest::SentActionStatus(sent_.Last(), Response::kLoadConfig), "failure");
}

TEST_F(StoredPolicyTest, ReapplyBeforeAnyParseAndWhileAnotherApplyRuns) {
  EXPECT_EQ(config_->stored().ReapplyPolicy(nullptr, 0),
            kStatusInvalidOrUnpermittedStateEncountered);

  Quorvel::QuorvelMap policy = tktest::LoadFixture("default_policy.json");
  signer_.SignPolicy(policy, tktest::SignedData(false));
  (void)config_->stored().ApplyStoredPolicy(policy, nullptr);

  // A callback holds the apply open until the test lets it go.
  std::atomic<bool> inside{false};
  std::atomic<bool> release{false};
  Recorder::Get().during["events"] = [&] {
    inside.store(true);
    while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  std::thread applier([&] { (void)config_->stored().ReapplyPolicy(nullptr, 0); });
  const bool held = tktest::WaitFor([&] { return inside.load(); }, kWaitLimit);
  if (held) {
    EXPECT_EQ(config_->stored().ReapplyPolicy(nullptr, 1), kStatusTheMessageIsIgnored);
  }
  release.store(true);
  applier.join();
  ASSERT_TRUE(held) << "the first reapply never reached the events section";
  Recorder::Get().during.clear();
  Quorvel::QuorvelMap last;
  const NimboStatus status = config_->stored().ReapplyPolicy(&last, 1);
  if (status == kStatusSuccess) {
    EXPECT_FALSE(last.IsEmpty());
  }
  EXPECT_NE(status, kStatusTheMessageIsIgnored);
}

TEST_F(StoredPolicyTest, AgentConfigRevisionRewritesTheVaultAndResendsTheLastDocument) {
  Quorvel::QuorvelMap policy = tktest::LoadFixture("default_policy.json");
  signer_.SignPolicy(policy, tktest::SignedData(false));
  StoreInVault(policy);
  (void)config_->stored().ApplyPolicyFromVault(nullptr);
  ASSERT_EQ(sent_.Count(), 1u);
  Recorder::Get().Reset();

  config_->stored().OnAgentConfigRevision("44");
  ASSERT_EQ(sent_.Count(), 2u);
  std::string text;
  ASSERT_EQ(sent_.Last().GetStringByPath("Vodazere.policy.applied.version", text), kStatusSuccess);
  EXPECT_EQ(text, "44");
  EXPECT_EQ(AppliedPolicyInfo::Get().configurationVersion, "44");
  EXPECT_EQ(Recorder::Get().CallCount(), 0u);  // nothing applied
  ASSERT_EQ(VaultConfig::ReadConfig(text), kStatusSuccess);
  Quorvel::QuorvelMap stored;
  ASSERT_EQ(stored.FromJson(text, 0), kStatusSuccess);
  ASSERT_EQ(stored.GetString("revision", text), kStatusSuccess);
  EXPECT_EQ(text, "44");
  // The stored policy still verifies: the revision is outside the signed data.
  (void)config_->stored().ApplyPolicyFromVault(nullptr);
  EXPECT_EQ(Recorder::Get().CallCount(), PolicyConfig::kSectionCount);
}

// The reload thread runs on the process's policy manager.
class PolicyReloadThreadTest : public StoredPolicyTest {
 protected:
  void SetUp() override {
    StoredPolicyTest::SetUp();
    PolicyConfig& instance = PolicyConfig::GetInstance();
    previous_manager_ = instance.artifacts_manager();
    instance.SetArtifactsManager(manager_);
    ASSERT_EQ(Policy::Start(), kStatusSuccess);
    tktest::RegisterAllCallbacks(instance);
    Quorvel::QuorvelMap policy = tktest::LoadFixture("default_policy.json");
    signer_.SignPolicy(policy, tktest::SignedData(false));
    (void)instance.stored().ApplyStoredPolicy(policy, nullptr);
    Recorder::Get().Reset();
  }
  void TearDown() override {
    Policy::Stop();
    PolicyReload::SetIntervalOverrideSeconds(0);
    PolicyConfig::GetInstance().SetArtifactsManager(previous_manager_);
    StoredPolicyTest::TearDown();
  }

  // The shared timer's wait on the clock when it is in one that the last
  // move of the clock did not end (and no apply runs, nor a reload worker);
  // serial 0 otherwise.
  winemu::ManualClock::Waiter ReloadWait() {
    PolicyConfig& instance = PolicyConfig::GetInstance();
    if (!instance.state().IsParsed() || instance.apply_state() == PolicyConfig::kApplyApplying ||
        instance.stored().ReloadRunningForTesting()) {
      return {};
    }
    if (reload_thread_ == 0) {
      ThreadSnapshot snapshot;
      if (ThreadRegistry::Snapshot(&snapshot) != kStatusSuccess) return {};
      for (const auto& info : snapshot.threads) {
        if (info->name == "SharedTimer") reload_thread_ = info->id;
      }
    }
    const uint64_t now = clock_->TickCount64();
    for (const auto& waiter : winemu::ManualClock::WaitersForTesting()) {
      if (waiter.thread_id == reload_thread_ && waiter.deadline_ms > now) return waiter;
    }
    return {};
  }

  // Waits until the timer waits in a wait begun after the one with
  // serial `after`; that wait's serial (0 when none came).
  uint64_t AwaitReloadWait(uint64_t after = 0) {
    uint64_t serial = 0;
    (void)tktest::WaitFor(
        [&] {
          serial = ReloadWait().serial;
          return serial > after;
        },
        kWaitLimit);
    return serial > after ? serial : 0;
  }

  // Advances the manual clock a second at a time until the re-apply count
  // grows; the simulated seconds it took (or `limit` + 1 when it did not).
  // The clock moves only while the timer waits, so each of its
  // waits takes its deadline from the clock of the second it began in and
  // the count is exact.
  uint64_t SecondsUntilReapply(uint64_t limit) {
    const size_t before = Recorder::Get().CallCount();
    for (uint64_t s = 1; s <= limit; ++s) {
      if (AwaitReloadWait() == 0) {
        ADD_FAILURE() << "the reload check does not wait at second " << s;
        return 0;
      }
      clock_->Advance(1000);
      if (AwaitReloadWait() == 0) {
        ADD_FAILURE() << "the reload check does not wait again after second " << s;
        return 0;
      }
      if (Recorder::Get().CallCount() != before) return s;
    }
    return limit + 1;
  }

  winemu::ScopedManualClock clock_;
  std::shared_ptr<Artifacts::Manager> previous_manager_;
  uint32_t reload_thread_ = 0;  // the shared timer thread's id, once looked up
};

TEST_F(PolicyReloadThreadTest, RequestedReapplyRunsAtOnce) {
  EXPECT_EQ(std::string(Policy::PluginName()), "policy");
  PolicyConfig::GetInstance().stored().RequestReapply();
  EXPECT_TRUE(tktest::WaitFor(
      [] { return Recorder::Get().CallCount() == PolicyConfig::kSectionCount; }, kWaitLimit));
}

TEST_F(PolicyReloadThreadTest, PendingReapplyWaitsForTheIntervalAndQaShortensIt) {
  PolicyConfig& instance = PolicyConfig::GetInstance();
  // Serve one request so that the thread's next wait starts now.
  instance.stored().RequestReapply();
  ASSERT_TRUE(tktest::WaitFor(
      [] { return Recorder::Get().CallCount() == PolicyConfig::kSectionCount; }, kWaitLimit));
  ASSERT_NE(AwaitReloadWait(), 0u);

  // Without a trigger a wake does nothing.
  PolicyReload::SetIntervalOverrideSeconds(30);
  EXPECT_GT(SecondsUntilReapply(320), 320u);

  // The QA interval applies from the next wake on: a pending re-apply is
  // served by the wake 30 s after the one at 300 s, 10 s after this stage
  // began; the default interval would serve it after 280 s.
  Recorder::Get().Reset();
  instance.stored().SetReapplyPending(true);
  EXPECT_EQ(SecondsUntilReapply(400), 10u);
}

TEST_F(PolicyReloadThreadTest, WakeTakesUpAShorterIntervalAtOnce) {
  PolicyConfig& instance = PolicyConfig::GetInstance();
  // Serve one request so that the thread's next wait (300 s) starts now.
  instance.stored().RequestReapply();
  ASSERT_TRUE(tktest::WaitFor(
      [] { return Recorder::Get().CallCount() == PolicyConfig::kSectionCount; }, kWaitLimit));
  const uint64_t long_wait = AwaitReloadWait();
  ASSERT_NE(long_wait, 0u);
  Recorder::Get().Reset();
  // A shorter interval with a wake: the pending re-apply is served 30
  // seconds later, not when the old 300 seconds run out.
  PolicyReload::SetIntervalOverrideSeconds(30);
  instance.stored().WakeReloadThread();
  ASSERT_NE(AwaitReloadWait(long_wait), 0u);
  instance.stored().SetReapplyPending(true);
  EXPECT_EQ(SecondsUntilReapply(400), 30u);
}

// The last wake is the reload check's own turn: the time of a wake it took
// up, unchanged while it sleeps, and a new wake's time once it takes that.
TEST_F(PolicyReloadThreadTest, TheLastWakeIsTheReloadChecksOwnTurn) {
  StoredPolicy& stored = PolicyConfig::GetInstance().stored();
  stored.RequestReapply();
  ASSERT_TRUE(tktest::WaitFor(
      [] { return Recorder::Get().CallCount() == PolicyConfig::kSectionCount; }, kWaitLimit));
  const uint64_t first_wait = AwaitReloadWait();
  ASSERT_NE(first_wait, 0u);
  const uint64_t woke = stored.LastReloadWake();
  EXPECT_EQ(woke, clock_->SystemTimeAsFileTime());

  // 100 s of sleep (the interval is 300 s) leave it as it was.
  clock_->Advance(100 * 1000);
  EXPECT_EQ(AwaitReloadWait(), first_wait);
  EXPECT_EQ(stored.LastReloadWake(), woke);

  stored.WakeReloadThread();
  ASSERT_NE(AwaitReloadWait(first_wait), 0u);
  EXPECT_EQ(stored.LastReloadWake(), clock_->SystemTimeAsFileTime());
  EXPECT_EQ(stored.LastReloadWake() - woke, 100ull * 1000 * 10000);
}

// Requests that come while a re-apply runs are served by one more apply
// after it, not lost and not one each; the apply holds no task of the
// shared timer meanwhile.
TEST_F(PolicyReloadThreadTest, RequestsDuringAnApplyGiveOneMoreApply) {
  PolicyConfig& instance = PolicyConfig::GetInstance();
  std::atomic<int> entered{0};
  std::atomic<bool> release{false};
  Recorder::Get().during["events"] = [&] {
    ++entered;
    while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  instance.stored().RequestReapply();
  const bool held = tktest::WaitFor([&] { return entered.load() == 1; }, kWaitLimit);
  std::atomic<int> probed{0};
  SharedTimer::TaskId probe = 0;
  if (held) {
    instance.stored().RequestReapply();
    instance.stored().RequestReapply();
    // Another task of the timer still runs while the apply is held.
    EXPECT_EQ(SharedTimer::Process().Add(
                  "StoredPolicyProbe", 3600000, [&] { ++probed; }, &probe),
              kStatusSuccess);
    SharedTimer::Process().RunSoon(probe);
    EXPECT_TRUE(tktest::WaitFor([&] { return probed.load() > 0; }, kWaitLimit))
        << "the apply holds the shared timer";
  }
  release.store(true);
  if (probe != 0) SharedTimer::Process().Remove(probe);
  ASSERT_TRUE(held) << "the requested apply never reached the events section";
  EXPECT_TRUE(tktest::WaitFor([&] { return entered.load() == 2; }, kWaitLimit))
      << "the requests during the apply were lost";
  ASSERT_TRUE(
      tktest::WaitFor([&] { return !instance.stored().ReloadRunningForTesting(); }, kWaitLimit));
  Recorder::Get().during.clear();
  EXPECT_EQ(entered.load(), 2) << "each request during the apply gave an apply of its own";
  EXPECT_EQ(Recorder::Get().CallCount(), 2 * PolicyConfig::kSectionCount);
}

TEST_F(PolicyReloadThreadTest, StopLeavesTheManagerShuttingDown) {
  const int removals = manager_->staged_removals.load();
  Policy::Stop();
  // The staged artifacts go with the stop.
  EXPECT_EQ(manager_->staged_removals.load(), removals + 1);
  PolicyConfig& instance = PolicyConfig::GetInstance();
  PolicyConfig::ConfigCallback callback = &tktest::RecordingCallback<0>;
  ASSERT_EQ(instance.GetConfigCallback("logging", callback), kStatusSuccess);
  EXPECT_EQ(callback, nullptr);
  EXPECT_FALSE(instance.state().IsParsed());
  // An apply now refuses to configure; every action reads "Invalid
  // configuration format".
  tktest::RegisterAllCallbacks(instance);
  Quorvel::QuorvelMap policy = tktest::LoadFixture("default_policy.json");
  signer_.SignPolicy(policy, tktest::SignedData(false));
  EXPECT_EQ(instance.stored().ApplyStoredPolicy(policy, nullptr),
            kStatusInitialPolicyApplicationFailed);
  EXPECT_EQ(Recorder::Get().CallCount(), 0u);
  std::string message;
  EXPECT_EQ(tktest::SentActionStatus(sent_.Last(), Response::kConfigureMalware, &message),
            "failure");
  EXPECT_EQ(message, "Invalid configuration format");
  ASSERT_EQ(Policy::Start(), kStatusSuccess);  // TearDown stops it again
}

}  // namespace
