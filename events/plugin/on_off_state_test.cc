#include "events/plugin/on_off_state.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "events/plugin/fake_source_test_util.h"
#include "events/state/published_settings.h"

namespace {

using Events::SourceKind;
using Events::SourceMask;

class OnOffStateTest : public ::testing::Test {
 protected:
  explicit OnOffStateTest(const std::vector<SourceKind>& kinds = tktest::AllSourceKinds()) {
    fakes_.InstallInto(table_, kinds);
  }

  Events::SourceSettings Request(uint64_t word) {
    Events::SourceSettings settings;
    settings.requestedWord = word;
    return settings;
  }

  tktest::FakeSources fakes_;
  Events::SourceTable table_;
  Mutex::CriticalSectionLock lock_;
  std::atomic<uint64_t> effective_{Events::kInitialSourceWord};
  std::atomic<uint8_t> running_{0};
  Events::OnOffState state_{table_, lock_, effective_, running_};
  Events::SourceStateReport report_;
};

constexpr uint64_t kFileNetworkProcess = SourceMask(Events::kSourceFile) |
                                         SourceMask(Events::kSourceNetwork) |
                                         SourceMask(Events::kSourceProcess);

TEST_F(OnOffStateTest, SourcesStartInConfigureOrderAndASecondEqualRequestStartsNothing) {
  const uint64_t word =
      kFileNetworkProcess | SourceMask(Events::kSourceDns) | SourceMask(Events::kSourcePipe);
  ASSERT_EQ(state_.Apply(Request(word), report_), kStatusSuccess);
  EXPECT_EQ(fakes_.journal, (std::vector<std::string>{"process.start", "etw.start", "network.start",
                                                      "file.start", "pipe.start"}));
  EXPECT_EQ(effective_.load(), word);
  EXPECT_EQ(report_.effectiveWord, word);
  EXPECT_EQ(running_.load(), 1u);
  EXPECT_TRUE(report_.runningChanged);
  EXPECT_TRUE(report_.anyEnabled);
  EXPECT_TRUE(report_.message.empty());
  for (uint32_t bit = 0; bit < Events::kSourceBitCount; ++bit) {
    EXPECT_EQ(report_.entries[bit].enabled, ((word >> bit) & 1) != 0) << bit;
    EXPECT_EQ(report_.entries[bit].status, kStatusSuccess) << bit;
  }

  fakes_.journal.clear();
  ASSERT_EQ(state_.Apply(Request(word), report_), kStatusSuccess);
  EXPECT_TRUE(fakes_.journal.empty());
  EXPECT_FALSE(report_.runningChanged);
  EXPECT_EQ(effective_.load(), word);

  // Dropping one kind stops only that source.
  ASSERT_EQ(state_.Apply(Request(word & ~SourceMask(Events::kSourceFile)), report_),
            kStatusSuccess);
  EXPECT_EQ(fakes_.journal, (std::vector<std::string>{"file.stop"}));
}

TEST_F(OnOffStateTest, ASourceThatFailsToStartIsUndoneReportedAndLeavesTheOthersRunning) {
  fakes_[SourceKind::kFile].startResult = kStatusFailureInAnExternalSoftwareComponent;
  EXPECT_EQ(state_.ConfigureAllSources(Request(kFileNetworkProcess), report_),
            kStatusPartialEventingFailure);

  report_.Reset();
  fakes_.journal.clear();
  fakes_[SourceKind::kProcess].running = false;
  fakes_[SourceKind::kNetwork].running = false;
  ASSERT_EQ(state_.Apply(Request(kFileNetworkProcess), report_), kStatusSuccess);
  EXPECT_EQ(fakes_.journal, (std::vector<std::string>{"process.start", "network.start",
                                                      "file.start", "file.stop"}));
  const uint64_t expected = kFileNetworkProcess & ~SourceMask(Events::kSourceFile);
  EXPECT_EQ(report_.effectiveWord, expected);
  EXPECT_EQ(effective_.load(), expected);
  EXPECT_EQ(report_.message, "Failed to start file events. ");
  EXPECT_EQ(running_.load(), 1u);  // a partial failure: some sources run
  EXPECT_EQ(report_.entries[Events::kSourceFile].status, kStatusUndefinedError);
  EXPECT_FALSE(report_.entries[Events::kSourceFile].enabled);
  EXPECT_EQ(report_.entries[Events::kSourceNetwork].status, kStatusSuccess);
  EXPECT_TRUE(report_.entries[Events::kSourceNetwork].enabled);
}

TEST_F(OnOffStateTest, WhenEverySourceFailsTheWordIsEmptyAndNothingCountsAsRunning) {
  for (auto& record : fakes_.records) record.startResult = kStatusInvalidInput;
  EXPECT_EQ(state_.ConfigureAllSources(Request(kFileNetworkProcess), report_),
            kStatusFailedToCreateAnEvent);
  report_.Reset();
  ASSERT_EQ(state_.Apply(Request(kFileNetworkProcess), report_), kStatusSuccess);
  EXPECT_EQ(effective_.load(), 0u);
  EXPECT_EQ(running_.load(), 0u);
  EXPECT_FALSE(report_.anyEnabled);
  EXPECT_FALSE(report_.runningChanged);
  EXPECT_EQ(report_.message,
            "Failed to start process events. Failed to start network events. "
            "Failed to start file events. ");
  for (SourceKind kind : tktest::AllSourceKinds()) EXPECT_FALSE(fakes_[kind].running);
}

TEST_F(OnOffStateTest, AnEmptyRequestStopsRunningSourcesProcessLastAndOnlyWhenRunning) {
  // Nothing running: only the published word changes.
  ASSERT_EQ(state_.Apply(Request(0), report_), kStatusSuccess);
  EXPECT_EQ(effective_.load(), 0u);
  EXPECT_TRUE(fakes_.journal.empty());
  EXPECT_FALSE(report_.runningChanged);
  EXPECT_FALSE(report_.anyEnabled);

  ASSERT_EQ(state_.Apply(Request(kFileNetworkProcess), report_), kStatusSuccess);
  fakes_.journal.clear();
  ASSERT_EQ(state_.Apply(Request(0), report_), kStatusSuccess);
  // Every source is told to stop (a stopped one changes nothing), the
  // process source last.
  ASSERT_EQ(fakes_.journal.size(), Events::kSourceKindCount);
  EXPECT_EQ(fakes_.journal.front(), "etw.stop");
  EXPECT_EQ(fakes_.journal.back(), "process.stop");
  EXPECT_EQ(effective_.load(), 0u);
  EXPECT_EQ(running_.load(), 0u);
  EXPECT_TRUE(report_.runningChanged);
  for (SourceKind kind : tktest::AllSourceKinds()) EXPECT_FALSE(fakes_[kind].running);
}

TEST_F(OnOffStateTest, StopAllOnStoppedSourcesChangesNothingButTheRunningFlag) {
  running_.store(1);
  state_.StopAllSources();
  EXPECT_EQ(running_.load(), 0u);
  for (SourceKind kind : tktest::AllSourceKinds()) EXPECT_FALSE(fakes_[kind].running);
  EXPECT_EQ(effective_.load(), Events::kInitialSourceWord);
}

class PartialProgramTest : public OnOffStateTest {
 protected:
  PartialProgramTest() : OnOffStateTest({SourceKind::kProcess, SourceKind::kNetwork}) {}
};

TEST_F(PartialProgramTest, AKindNotBuiltIntoTheProgramIsReportedNotSupportedNotRunning) {
  ASSERT_EQ(state_.Apply(Request(kFileNetworkProcess | SourceMask(Events::kSourceDns)), report_),
            kStatusSuccess);
  const uint64_t built = SourceMask(Events::kSourceNetwork) | SourceMask(Events::kSourceProcess);
  EXPECT_EQ(effective_.load(), built);
  EXPECT_EQ(report_.entries[Events::kSourceFile].status, kStatusNotSupported);
  EXPECT_FALSE(report_.entries[Events::kSourceFile].enabled);
  EXPECT_EQ(report_.entries[Events::kSourceDns].status, kStatusNotSupported);
  EXPECT_EQ(report_.entries[Events::kSourceNetwork].status, kStatusSuccess);
  EXPECT_TRUE(report_.entries[Events::kSourceNetwork].enabled);
  EXPECT_EQ(running_.load(), 1u);
}

TEST(SourceTable, AFactoryThatGivesNoObjectEndsThePassWithNothingConfigured) {
  tktest::FakeSources fakes;
  Events::SourceTable table;
  fakes.InstallInto(table, {SourceKind::kProcess});
  table.Install(SourceKind::kFile, [] { return std::unique_ptr<Events::EventSource>(); });
  Mutex::CriticalSectionLock lock;
  std::atomic<uint64_t> effective{Events::kInitialSourceWord};
  std::atomic<uint8_t> running{0};
  Events::OnOffState state(table, lock, effective, running);
  Events::SourceStateReport report;
  Events::SourceSettings settings;
  settings.requestedWord = SourceMask(Events::kSourceFile) | SourceMask(Events::kSourceProcess);
  EXPECT_EQ(state.ConfigureAllSources(settings, report), kStatusOutOfMemory);
  EXPECT_TRUE(fakes.journal.empty());
  EXPECT_EQ(effective.load(), Events::kInitialSourceWord);
  EXPECT_EQ(table.InstalledBits(),
            SourceMask(Events::kSourceFile) | SourceMask(Events::kSourceProcess));
}

TEST(SourceTable, EveryUsedBitHasExactlyOneOwner) {
  uint64_t seen = 0;
  for (size_t i = 0; i < Events::kSourceKindCount; ++i) {
    const uint64_t bits = Events::SourceTable::OwnedBits(static_cast<SourceKind>(i));
    EXPECT_NE(bits, 0u);
    EXPECT_EQ(seen & bits, 0u) << i;
    seen |= bits;
  }
  // Bits 0 to 33 less the unused 5, 7, 9, 10, 14, 15, 29, 32.
  uint64_t unused = 0;
  for (uint32_t bit : {5u, 7u, 9u, 10u, 14u, 15u, 29u, 32u}) unused |= uint64_t{1} << bit;
  EXPECT_EQ(seen, ((uint64_t{1} << 34) - 1) & ~unused);
}

}  // namespace
