// The write-suppression rule over a table of write series (ticks given,
// no clock): when a path's rescans start to be skipped, when a slow series
// or a gap never suppresses, when the statistics start again, and what the
// entry keeps for the replay.
#include "protections/filescore/write_suppression_cache.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace FileScore {
namespace {

Kernel::FileChangeReport FileMessage(const WString& path,
                                     uint32_t type = Kernel::kAsyncLocalFileMessageType,
                                     uint64_t stamp = 0) {
  Kernel::FileChangeReport change;
  change.type = type;
  change.time = stamp;
  change.operation = Kernel::FileChange::kModified;
  change.fileName = path;
  return change;
}

struct SeriesCase {
  const char* name;
  std::vector<uint64_t> intervals;  // ms between writes; the first write at 0
  std::vector<bool> suppressed;     // expected answer for each write, in order
};

std::vector<bool> Repeat(size_t count, bool value) { return std::vector<bool>(count, value); }

std::vector<bool> Join(std::vector<bool> a, const std::vector<bool>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(WriteSuppressionCacheTest, SeriesSuppressFromTheEleventhFastWrite) {
  std::vector<uint64_t> slow_gap = std::vector<uint64_t>(12, 100);
  slow_gap.push_back(5000);
  slow_gap.push_back(100);
  std::vector<uint64_t> just_under_gap = std::vector<uint64_t>(12, 100);
  just_under_gap.push_back(4999);
  // 1,200 writes 10 ms apart: the statistics start again after 501
  // intervals and the stream stays suppressed.
  std::vector<uint64_t> long1200(1200, 10);
  const std::vector<SeriesCase> cases = {
      {"ten writes 100 ms apart are all scanned", std::vector<uint64_t>(10, 100),
       Repeat(10, false)},
      {"the eleventh write 100 ms apart is suppressed", std::vector<uint64_t>(11, 100),
       Join(Repeat(10, false), {true})},
      {"writes 600 ms apart never suppress, past a drop after 500 intervals",
       std::vector<uint64_t>(520, 600), Repeat(520, false)},
      {"a 5 s gap starts again and the write after it is scanned", slow_gap,
       Join(Join(Repeat(10, false), {true, true}), {false, false})},
      {"a gap just under 5 s keeps suppressing", just_under_gap,
       Join(Repeat(10, false), {true, true, true})},
      {"more than 500 intervals restart a fast stream that stays suppressed", long1200,
       Join(Repeat(10, false), Repeat(1190, true))},
  };
  for (const SeriesCase& c : cases) {
    SCOPED_TRACE(c.name);
    WriteSuppressionCache cache;
    const auto body = FileMessage(u"C:\\Downloads\\Setup.EXE");
    uint64_t now = 1000000;
    ASSERT_EQ(c.intervals.size(), c.suppressed.size());
    for (size_t i = 0; i < c.intervals.size(); ++i) {
      if (i != 0) now += c.intervals[i];
      EXPECT_EQ(cache.ShouldSuppress(now, body), c.suppressed[i]) << "write " << i + 1;
    }
  }
}

TEST(WriteSuppressionCacheTest, MeanIsWelfordsAndTheFirstIntervalIsZero) {
  RunningStatistics stats;
  for (double x : {0.0, 100.0, 200.0, 300.0}) stats.Add(x);
  EXPECT_EQ(stats.Count(), 4u);
  EXPECT_DOUBLE_EQ(stats.Mean(), 150.0);
  EXPECT_NEAR(stats.Variance(), 16666.666, 0.01);
  EXPECT_DOUBLE_EQ(stats.Minimum(), 0.0);
  EXPECT_DOUBLE_EQ(stats.Maximum(), 300.0);
  EXPECT_DOUBLE_EQ(stats.Last(), 300.0);

  // A mean of exactly 500 ms suppresses; the 0 ms first interval counts:
  // ten intervals of which nine are 555 ms give a mean of 499.5.
  WriteSuppressionCache cache;
  const auto body = FileMessage(u"C:\\a.exe");
  uint64_t now = 5000;
  EXPECT_FALSE(cache.ShouldSuppress(now, body));
  for (int i = 0; i < 9; ++i) EXPECT_FALSE(cache.ShouldSuppress(now += 555, body));
  EXPECT_TRUE(cache.ShouldSuppress(now += 555, body));
}

TEST(WriteSuppressionCacheTest, LetterCaseSharesAnEntryAndOtherTypesAreNotRecorded) {
  WriteSuppressionCache cache;
  const auto upper = FileMessage(u"C:\\Build\\OUT.EXE");
  const auto lower = FileMessage(u"c:\\build\\out.exe", Kernel::kSyncLocalFileMessageType);
  uint64_t now = 1000;
  for (int i = 0; i < 10; ++i) {
    EXPECT_FALSE(cache.ShouldSuppress(now += 50, (i % 2 ? upper : lower)));
  }
  EXPECT_TRUE(cache.ShouldSuppress(now += 50, upper));
  EXPECT_EQ(cache.Size(), 1u);
  const auto process = FileMessage(u"C:\\x.exe", Kernel::kSyncProcessMessageType);
  EXPECT_FALSE(cache.ShouldSuppress(now, process));
  EXPECT_EQ(cache.Size(), 1u);
}

TEST(WriteSuppressionCacheTest, TheLastSuppressedMessageIsKeptUntilItsDeadline) {
  WriteSuppressionCache cache;
  uint64_t now = 1000;
  for (uint64_t i = 0; i < 13; ++i) {
    const auto body = FileMessage(u"C:\\a.exe", Kernel::kAsyncLocalFileMessageType, 700 + i);
    (void)cache.ShouldSuppress(now += 10, body);
  }
  const auto quiet = FileMessage(u"C:\\quiet.exe");
  (void)cache.ShouldSuppress(now, quiet);
  // Nothing is due before the 5 s window passed.
  EXPECT_TRUE(cache.CollectExpired(now + 5000).empty());
  const std::vector<WString> due = cache.CollectExpired(now + 5001);
  ASSERT_EQ(due.size(), 2u);
  std::shared_ptr<WriteRecord> record = cache.Take(u"c:\\a.exe");
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->suppressedCount, 3u);
  EXPECT_EQ(record->stored.time, 712u);
  std::shared_ptr<WriteRecord> never = cache.Take(u"c:\\quiet.exe");
  ASSERT_NE(never, nullptr);
  EXPECT_EQ(never->suppressedCount, 0u);
  EXPECT_EQ(cache.Size(), 0u);
  EXPECT_EQ(cache.Take(u"c:\\a.exe"), nullptr);
}

TEST(WriteSuppressionCacheTest, TheLeastRecentPathsGoBeyondCapacity) {
  WriteSuppressionCache cache;
  uint64_t now = 1000;
  for (uint64_t i = 0; i < WriteSuppressionCache::kCapacity + 10; ++i) {
    const std::string digits = std::to_string(i);
    const auto body = FileMessage(u"C:\\fa" + WString(digits.begin(), digits.end()));
    (void)cache.ShouldSuppress(++now, body);
  }
  EXPECT_EQ(cache.Size(), WriteSuppressionCache::kCapacity);
  EXPECT_EQ(cache.Take(u"c:\\fa0"), nullptr);
  EXPECT_NE(cache.Take(u"c:\\fa4105"), nullptr);
}

}  // namespace
}  // namespace FileScore
