#include "protections/ransomware/file_cache.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <thread>

#include "protections/ransomware/ransomware_state.h"
#include "testing/wait_for.h"
#include "winemu/base/clock.h"

namespace {

// The clock wait the thread `tid` is in, if any.
std::optional<winemu::ManualClock::Waiter> WaitOf(uint32_t tid) {
  for (const auto& waiter : winemu::ManualClock::WaitersForTesting()) {
    if (waiter.thread_id == tid) return waiter;
  }
  return std::nullopt;
}

void SetProductionMode(const char* mode) {
  Mutex::SrwExclusiveGuard hold(Ransomware::State().config_lock);
  Ransomware::State().production_mode = mode;
}

// The cleanup sleeps without an end on the clock while the list is empty
// (time passing wakes it for nothing); a noted path wakes it, it then sleeps
// until that path is older than 200 ms, purges it and sleeps without an end
// again. The stop's wake ends it.
TEST(RansomwareFileCache, TheCleanupWakesOnlyWhenAnEntryComesOfAge) {
  winemu::ScopedManualClock clock;
  SetProductionMode(Ransomware::kModeDetect);
  std::atomic<uint32_t> tid{0};
  std::atomic<bool> ended{false};
  std::thread loop([&] {
    tid.store(static_cast<uint32_t>(::gettid()));
    (void)ProcessFunctions::FileCacheCleanupLoop(nullptr);
    ended.store(true);
  });
  const auto waits_until = [&](uint64_t deadline) {
    return tktest::WaitFor([&] {
      const auto wait = WaitOf(tid.load());
      return wait && wait->deadline_ms == deadline;
    });
  };
  ASSERT_TRUE(waits_until(UINT64_MAX)) << "an empty list: no end on the clock";
  const uint64_t asleep = WaitOf(tid.load())->serial;
  clock->Advance(10'000);
  Ransomware::RecheckPacedWaits();  // another wait's recheck does not end it either
  EXPECT_EQ(ProcessFunctions::FileCacheSize(), 0u);

  const uint64_t noted = winemu::GetTickCount64();
  ProcessFunctions::NoteFileCacheEntry(u"C:\\Users\\a\\report.docx");
  ASSERT_TRUE(waits_until(noted + 201)) << "woken by the entry, asleep until it is of age";
  EXPECT_GT(WaitOf(tid.load())->serial, asleep);
  clock->Advance(200);
  EXPECT_EQ(ProcessFunctions::FileCacheSize(), 1u) << "200 ms old: kept";
  clock->Advance(1);
  EXPECT_TRUE(tktest::WaitFor([] { return ProcessFunctions::FileCacheSize() == 0; }));
  EXPECT_TRUE(waits_until(UINT64_MAX)) << "empty again";

  SetProductionMode(Ransomware::kModeOff);
  Ransomware::WakePacedLoops();
  EXPECT_TRUE(tktest::WaitFor([&] { return ended.load(); }));
  loop.join();
}

// Two entries: the loop wakes for the older one's age, keeps the younger
// one and then sleeps until that one is of age.
TEST(RansomwareFileCache, EachEntryGoesAtItsOwnAge) {
  winemu::ScopedManualClock clock;
  SetProductionMode(Ransomware::kModeDetect);
  std::atomic<uint32_t> tid{0};
  std::thread loop([&] {
    tid.store(static_cast<uint32_t>(::gettid()));
    (void)ProcessFunctions::FileCacheCleanupLoop(nullptr);
  });
  const auto waits_until = [&](uint64_t deadline) {
    return tktest::WaitFor([&] {
      const auto wait = WaitOf(tid.load());
      return wait && wait->deadline_ms == deadline;
    });
  };
  ASSERT_TRUE(waits_until(UINT64_MAX));
  const uint64_t first = winemu::GetTickCount64();
  ProcessFunctions::NoteFileCacheEntry(u"C:\\a.txt");
  ASSERT_TRUE(waits_until(first + 201));
  clock->Advance(150);
  ProcessFunctions::NoteFileCacheEntry(u"C:\\b.txt");
  clock->Advance(51);
  EXPECT_TRUE(waits_until(first + 150 + 201)) << "the younger entry's age";
  EXPECT_EQ(ProcessFunctions::FileCacheSize(), 1u);
  clock->Advance(150);
  EXPECT_TRUE(tktest::WaitFor([] { return ProcessFunctions::FileCacheSize() == 0; }));
  EXPECT_TRUE(waits_until(UINT64_MAX));

  SetProductionMode(Ransomware::kModeOff);
  Ransomware::WakePacedLoops();
  loop.join();
}

}  // namespace
