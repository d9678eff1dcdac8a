// The process cache under a burst of short-lived processes: retired
// entries keep no descriptor, so the cache's descriptors do not grow with
// the rate of execs (checked under a limit of 1,024 descriptors with real
// processes), and retired entries are let go of as their time passes, not
// only at the next sweep.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "events/cache/process_cache.h"
#include "events/cache/process_cache_test_util.h"
#include "events/cache/process_table_test_util.h"
#include "winemu/base/clock.h"
#include "winemu/processes/processes.h"

namespace {

using Events::Cache::ProcessCache;
using tktest::MakeEntry;
using tktest::SpawnedSleeper;

size_t OpenDescriptors() {
  size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++count;
  }
  return count;
}

// Lowers this process's soft descriptor limit for the test's life.
class ScopedDescriptorLimit {
 public:
  explicit ScopedDescriptorLimit(rlim_t limit) {
    ok_ = getrlimit(RLIMIT_NOFILE, &saved_) == 0;
    rlimit lowered = saved_;
    lowered.rlim_cur = std::min(limit, saved_.rlim_max);
    ok_ = ok_ && setrlimit(RLIMIT_NOFILE, &lowered) == 0;
  }
  ~ScopedDescriptorLimit() {
    if (ok_) setrlimit(RLIMIT_NOFILE, &saved_);
  }
  bool ok() const { return ok_; }

 private:
  rlimit saved_{};
  bool ok_ = false;
};

// Each retired entry kept the pidfd of its query handle: an exec flood held
// the service's 20,000 descriptors for 18 s. 1,500 processes come and go
// here under a limit of 1,024.
TEST(ProcessCacheFlood, RetiredProcessesKeepNoDescriptor) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer needs descriptors of its own";
#endif
  constexpr int kProcesses = 1500;
  const size_t before = OpenDescriptors();
  if (before > 512) GTEST_SKIP() << before << " descriptors are open already";
  ScopedDescriptorLimit limit(1024);
  ASSERT_TRUE(limit.ok());
  winemu::ScopedManualClock clock;
  ProcessCache cache;
  for (int i = 0; i < kProcesses; ++i) {
    SpawnedSleeper child;
    ASSERT_TRUE(child.started()) << "process " << i;
    const uint32_t pid = child.pid();
    auto entry = MakeEntry({pid, "flood-" + std::to_string(i), "", 0, 1000u + i});
    ASSERT_EQ(cache.AddProcess(pid, entry), kStatusSuccess);
    ASSERT_TRUE(winemu::IsValidHandleValue(entry->ProcessHandle.load()))
        << "process " << i << ": the cache could not open a live process";
    child.End();
    ASSERT_EQ(cache.RetireProcess(pid), kStatusSuccess);
    EXPECT_FALSE(winemu::IsValidHandleValue(entry->ProcessHandle.load()));
  }
  EXPECT_EQ(cache.RetiredCount(), static_cast<uint64_t>(kProcesses));
  EXPECT_LE(OpenDescriptors(), before + 4);
}

// Retired entries waited for the minute's sweep, well after their 30
// seconds: memory after a burst stayed at more than twice the baseline.
TEST(ProcessCacheFlood, RetiredEntriesAreReleasedAsTheirTimePasses) {
  winemu::ScopedManualClock clock;
  tktest::TestProcessTable table;
  ProcessCache cache(table);
  constexpr uint32_t kBurst = 1000;
  const auto come_and_go = [&cache](uint32_t first, uint32_t count) {
    for (uint32_t pid = first; pid < first + count; ++pid) {
      ASSERT_EQ(cache.AddProcess(pid, MakeEntry({pid, "u" + std::to_string(pid), "", 0, pid})),
                kStatusSuccess);
      ASSERT_EQ(cache.RetireProcess(pid), kStatusSuccess);
    }
  };
  come_and_go(100000, kBurst);
  EXPECT_EQ(cache.RetiredCount(), kBurst);
  clock->Advance(ProcessCache::kRetiredRetentionSeconds * 1000 - 1);
  come_and_go(200000, 10);
  EXPECT_EQ(cache.RetiredCount(), kBurst + 10) << "nothing has passed its time yet";
  clock->Advance(2);
  // Each retirement lets go of up to eight entries whose time has passed.
  come_and_go(300000, kBurst / 2);
  EXPECT_EQ(cache.RetiredCount(), 10 + kBurst / 2);
  EXPECT_EQ(cache.TreeIndexSize(), 10 + kBurst / 2) << "their tree nodes went with them";
  Events::Cache::ProcessCachePtr out;
  EXPECT_EQ(cache.GetProcess(200000, out, Events::Cache::kIncludeRetired), kStatusSuccess)
      << "an entry within its time stays";
}

}  // namespace
