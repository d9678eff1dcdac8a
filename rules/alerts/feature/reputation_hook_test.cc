#include "rules/alerts/feature/reputation_hook.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "policy/policy_config.h"
#include "testing/wait_for.h"

namespace {

// Answers `verdict`, counts the calls, and can hold a lookup inside until
// the test lets it go; `alive` is false once the object is destroyed.
class HeldLookup final : public Alerts::ReputationLookup {
 public:
  HeldLookup(int32_t verdict, std::shared_ptr<std::atomic<bool>> alive)
      : verdict_(verdict), alive_(std::move(alive)) {
    alive_->store(true);
  }
  ~HeldLookup() override { alive_->store(false); }

  int32_t Lookup(uint32_t, const std::string&, const Quorvel::QuorvelMap&, bool,
                 const std::vector<Alerts::SampleCandidate>&, bool) override {
    lookups.fetch_add(1);
    if (hold.load()) {
      entered.store(true);
      EXPECT_TRUE(tktest::WaitFor([this] { return release.load(); }));
    }
    // Still this object: the caller kept it while the lookup ran.
    return alive_->load() ? verdict_ : -1;
  }
  void RequestCollection(uint32_t, const std::string&, const Quorvel::QuorvelMap&, bool,
                         const std::vector<Alerts::SampleCandidate>&) override {
    collections.fetch_add(1);
  }

  std::atomic<int> lookups{0};
  std::atomic<int> collections{0};
  std::atomic<bool> hold{false};
  std::atomic<bool> entered{false};
  std::atomic<bool> release{false};

 private:
  const int32_t verdict_;
  const std::shared_ptr<std::atomic<bool>> alive_;
};

class ReputationHookTest : public ::testing::Test {
 protected:
  void SetUp() override { Allowed().store(true); }
  void TearDown() override {
    (void)Alerts::InstallReputationLookup(nullptr);
    Allowed().store(false);
  }
  // The policy's switch for reputation lookups.
  static std::atomic<bool>& Allowed() {
    return PolicyConfig::GetInstance().state().cloudFeatures.reputationLookup;
  }

  static int32_t Lookup() {
    return Alerts::LookupAlertReputation(Alerts::kReputationRules, "rule-1", {}, false, {}, true);
  }
};

TEST_F(ReputationHookTest, WithoutALookupThereIsNoVerdictAndNoCollection) {
  auto alive = std::make_shared<std::atomic<bool>>(false);
  auto lookup = std::make_shared<HeldLookup>(Alerts::kReputationBlock, alive);
  EXPECT_EQ(Lookup(), Alerts::kReputationNone);

  EXPECT_EQ(Alerts::InstallReputationLookup(lookup), nullptr);
  EXPECT_EQ(Lookup(), Alerts::kReputationBlock);
  Alerts::RequestSampleCollection(Alerts::kReputationRansomware, "rule-1", {}, false, {});
  EXPECT_EQ(lookup->collections.load(), 1);

  EXPECT_EQ(Alerts::InstallReputationLookup(nullptr), lookup) << "the previous lookup comes back";
  EXPECT_EQ(Lookup(), Alerts::kReputationNone);
  Alerts::RequestSampleCollection(Alerts::kReputationRansomware, "rule-1", {}, false, {});
  EXPECT_EQ(lookup->lookups.load(), 1);
  EXPECT_EQ(lookup->collections.load(), 1);
}

// The policy's switch is asked by the lookup itself, for every producer: a
// policy that does not allow lookups has no producer's alert handed to the
// service, synchronous or not, and no verdict; collection alone is another
// request and goes on.
TEST_F(ReputationHookTest, APolicyWithoutLookupsHasNothingAskedOfTheService) {
  auto alive = std::make_shared<std::atomic<bool>>(false);
  auto lookup = std::make_shared<HeldLookup>(Alerts::kReputationBlock, alive);
  (void)Alerts::InstallReputationLookup(lookup);
  Allowed().store(false);
  for (const uint32_t source :
       {Alerts::kReputationRules, Alerts::kReputationMaliciousFile,
        Alerts::kReputationShellcodeThread, Alerts::kReputationRansomware}) {
    for (const bool synchronous : {true, false}) {
      EXPECT_EQ(Alerts::LookupAlertReputation(source, "", {}, false, {}, synchronous),
                Alerts::kReputationNone)
          << source << " " << synchronous;
    }
  }
  EXPECT_EQ(lookup->lookups.load(), 0);
  Alerts::RequestSampleCollection(Alerts::kReputationBehavior, "rule-1", {}, false, {});
  EXPECT_EQ(lookup->collections.load(), 1);
  Allowed().store(true);
  EXPECT_EQ(Lookup(), Alerts::kReputationBlock);
  EXPECT_EQ(lookup->lookups.load(), 1);
}

// A service that stops while a rule waits for its verdict must not be
// destroyed under that lookup.
TEST_F(ReputationHookTest, ALookupUnderWayKeepsItsLookupWhenTheServiceRemovesIt) {
  auto alive = std::make_shared<std::atomic<bool>>(false);
  auto lookup = std::make_shared<HeldLookup>(Alerts::kReputationException, alive);
  lookup->hold.store(true);
  HeldLookup* const raw = lookup.get();
  (void)Alerts::InstallReputationLookup(std::move(lookup));

  std::atomic<int32_t> verdict{-2};
  std::thread caller([&] { verdict.store(Lookup()); });
  ASSERT_TRUE(tktest::WaitFor([&] { return raw->entered.load(); }));
  (void)Alerts::InstallReputationLookup(nullptr);
  EXPECT_TRUE(alive->load()) << "removed while a lookup runs in it";
  EXPECT_EQ(Lookup(), Alerts::kReputationNone) << "a new lookup finds none";
  raw->release.store(true);
  caller.join();
  EXPECT_EQ(verdict.load(), Alerts::kReputationException);
  EXPECT_FALSE(alive->load()) << "freed once the last lookup returned";
}

}  // namespace
