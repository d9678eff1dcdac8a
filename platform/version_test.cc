#include "platform/version.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "platform/running_statistics.h"

namespace {

TEST(VersionTest, ParseTable) {
  struct Case {
    const char* text;
    NimboStatus status;
    uint32_t major, minor, patch;
    const char* prerelease;  // null: absent
    const char* build;
  } cases[] = {
      {"9.5.8", kStatusSuccess, 9, 5, 8, nullptr, nullptr},
      {"1.2.3-SNAPSHOT", kStatusSuccess, 1, 2, 3, "SNAPSHOT", nullptr},
      {"1.2.3+build.7", kStatusSuccess, 1, 2, 3, nullptr, "build.7"},
      {"1.2.3-rc1+b2", kStatusSuccess, 1, 2, 3, "rc1", "b2"},
      {"1.2.3-rc-1", kStatusSuccess, 1, 2, 3, "rc-1", nullptr},
      {"1..2.3", kStatusSuccess, 1, 2, 3, nullptr, nullptr},
      {"0.0.0", kStatusSuccess, 0, 0, 0, nullptr, nullptr},
      {"1.2.4294967295", kStatusSuccess, 1, 2, 4294967295u, nullptr, nullptr},
      {"", kStatusInvalidInput, 0, 0, 0, nullptr, nullptr},
      {"9", kStatusInvalidFormat, 0, 0, 0, nullptr, nullptr},
      {"1.2", kStatusInvalidInput, 0, 0, 0, nullptr, nullptr},
      {"1.2.3.4", kStatusInvalidInput, 0, 0, 0, nullptr, nullptr},
      {"01.2.3", kStatusInvalidInput, 0, 0, 0, nullptr, nullptr},
      {"1.2.x", kStatusInvalidInput, 0, 0, 0, nullptr, nullptr},
      {"1.2.-3", kStatusInvalidInput, 0, 0, 0, nullptr, nullptr},
      {"1.2.3+b-1", kStatusInvalidInput, 0, 0, 0, nullptr, nullptr},
      {"-rc1", kStatusInvalidInput, 0, 0, 0, nullptr, nullptr},
      {"1.2.4294967296", kStatusOverflowDetected, 0, 0, 0, nullptr, nullptr},
      {"1.2.99999999999999999999", kStatusOverflowDetected, 0, 0, 0, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Version v;
    v.major = 77;
    v.prerelease = "kept";
    EXPECT_EQ(Version::Parse(c.text, v), c.status);
    if (c.status != kStatusSuccess) {
      EXPECT_EQ(v.major, 77u);  // written only on success
      EXPECT_EQ(v.prerelease, "kept");
      continue;
    }
    EXPECT_EQ(v.major, c.major);
    EXPECT_EQ(v.minor, c.minor);
    EXPECT_EQ(v.patch, c.patch);
    EXPECT_EQ(v.prerelease.has_value(), c.prerelease != nullptr);
    if (c.prerelease) {
      EXPECT_EQ(*v.prerelease, c.prerelease);
    }
    EXPECT_EQ(v.build.has_value(), c.build != nullptr);
    if (c.build) {
      EXPECT_EQ(*v.build, c.build);
    }
  }
}

TEST(VersionTest, CompareAndFormat) {
  struct Case {
    const char* a;
    const char* b;
    bool less;
    bool greater;
  } cases[] = {
      {"1.2.3", "1.2.4", true, false},        {"1.10.0", "1.9.9", false, true},
      {"2.0.0", "10.0.0", true, false},       {"1.2.3-rc1", "1.2.3", false, false},
      {"1.2.3+b1", "1.2.3+b2", false, false}, {"4294967295.0.0", "1.0.0", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    Version a, b;
    ASSERT_EQ(Version::Parse(c.a, a), kStatusSuccess);
    ASSERT_EQ(Version::Parse(c.b, b), kStatusSuccess);
    EXPECT_EQ(Version::Less(a, b), c.less);
    EXPECT_EQ(Version::Greater(a, b), c.greater);
  }
  for (const char* text : {"1.2.3-rc1+b2", "9.5.8", "0.1.2+x", "4294967295.1.2-p"}) {
    Version v;
    ASSERT_EQ(Version::Parse(text, v), kStatusSuccess);
    std::string out = "old";
    Version::ToString(v, out);
    EXPECT_EQ(out, text);
  }
}

TEST(RunningStatisticsTest, WelfordOnACopy) {
  RunningStatistics stats;
  for (double x : {2.0, 4.0, 4.0, 4.0, 5.0, 5.0, 7.0, 9.0}) stats.Add(x);
  RunningStatistics copy;
  copy = stats;
  EXPECT_EQ(copy.count(), 8u);
  EXPECT_DOUBLE_EQ(copy.mean(), 5.0);
  EXPECT_DOUBLE_EQ(copy.variance(), 32.0 / 7.0);
  EXPECT_DOUBLE_EQ(copy.standardDeviation(), std::sqrt(32.0 / 7.0));
  EXPECT_DOUBLE_EQ(copy.minimum(), 2.0);
  EXPECT_DOUBLE_EQ(copy.maximum(), 9.0);
  EXPECT_DOUBLE_EQ(copy.last(), 9.0);
  // The derived values belong to copies; one value has no variance.
  RunningStatistics one;
  one.Add(-3.5);
  RunningStatistics one_copy(one);
  EXPECT_DOUBLE_EQ(one_copy.variance(), 0.0);
  EXPECT_DOUBLE_EQ(one_copy.standardDeviation(), 0.0);
  EXPECT_DOUBLE_EQ(one_copy.minimum(), -3.5);
}

TEST(RunningStatisticsTest, ProducerAndReaderShareIt) {
  RunningStatistics stats;
  std::thread producer([&] {
    for (int i = 1; i <= 10000; ++i) stats.Add(static_cast<double>(i));
  });
  for (int i = 0; i < 100; ++i) {
    RunningStatistics copy(stats);
    EXPECT_LE(copy.count(), 10000u);
  }
  producer.join();
  RunningStatistics copy(stats);
  EXPECT_EQ(copy.count(), 10000u);
  EXPECT_DOUBLE_EQ(copy.mean(), 5000.5);
  EXPECT_DOUBLE_EQ(copy.maximum(), 10000.0);
}

}  // namespace
