#include "events/plugin/lookup_caches.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/logging/logging.h"
#include "winemu/base/clock.h"
#include "winemu/base/format.h"

namespace {

using namespace Events::LookupCaches;

// A code check that counts its calls and answers the address's low byte.
struct CheckCounter {
  uint64_t calls = 0;
};

uint8_t LowByte(uint64_t address, void* context) {
  ++static_cast<CheckCounter*>(context)->calls;
  return static_cast<uint8_t>(address & 0xFF);
}

TEST(LookupCaches, TheAddressAfterTheCapacityEvictsTheLeastRecentlyUsedAndALookupCountsAsUse) {
  AddressVerdictCache cache(kAddressVerdictCapacity);
  EXPECT_EQ(AddressVerdicts().capacity(), 2048u);
  CheckCounter counter;
  for (uint64_t address = 0; address < kAddressVerdictCapacity; ++address) {
    EXPECT_EQ(CheckAddress(cache, 0x7FF000000000ull + address, &LowByte, &counter),
              static_cast<uint8_t>(address));
  }
  EXPECT_EQ(counter.calls, kAddressVerdictCapacity);
  // A hit on the oldest address makes the second oldest the one to go.
  EXPECT_EQ(CheckAddress(cache, 0x7FF000000000ull, &LowByte, &counter), 0u);
  EXPECT_EQ(counter.calls, kAddressVerdictCapacity);
  EXPECT_EQ(CheckAddress(cache, 0x7FF000000000ull + kAddressVerdictCapacity, &LowByte, &counter),
            0u);
  EXPECT_EQ(cache.size(), kAddressVerdictCapacity);

  uint8_t verdict = 0;
  EXPECT_EQ(cache.Get(0x7FF000000000ull, verdict), kStatusSuccess);
  EXPECT_EQ(cache.Get(0x7FF000000001ull, verdict), kStatusNotFound);
  const uint64_t before = counter.calls;
  EXPECT_EQ(CheckAddress(cache, 0x7FF000000001ull, &LowByte, &counter), 1u);
  EXPECT_EQ(counter.calls, before + 1);
}

TEST(LookupCaches, StoringAPresentAddressReplacesItsVerdictAndRefreshesItWithoutGrowing) {
  AddressVerdictCache cache(2);
  ASSERT_EQ(cache.Put(0x1000, 1), kStatusSuccess);
  ASSERT_EQ(cache.Put(0x2000, 2), kStatusSuccess);
  ASSERT_EQ(cache.Put(0x1000, 7), kStatusSuccess);
  EXPECT_EQ(cache.size(), 2u);
  ASSERT_EQ(cache.Put(0x3000, 3), kStatusSuccess);  // evicts 0x2000, not 0x1000
  uint8_t verdict = 0;
  EXPECT_EQ(cache.Get(0x1000, verdict), kStatusSuccess);
  EXPECT_EQ(verdict, 7u);
  EXPECT_EQ(cache.Get(0x2000, verdict), kStatusNotFound);
}

TEST(LookupCaches, AlertBytesAreAttachedAgainOnlyAfterADayOfTheInjectedClock) {
  winemu::ScopedManualClock clock;
  AlertItemCache cache(kAlertItemCapacity);
  EXPECT_TRUE(ShouldAttachCompressedBytes(cache, "sample.exe:0"));
  EXPECT_FALSE(ShouldAttachCompressedBytes(cache, "sample.exe:0"));
  EXPECT_TRUE(ShouldAttachCompressedBytes(cache, "sample.exe:1"));
  clock->Advance(kAlertBytesReattachMilliseconds - 1);
  EXPECT_FALSE(ShouldAttachCompressedBytes(cache, "sample.exe:0"));
  clock->Advance(1);
  EXPECT_TRUE(ShouldAttachCompressedBytes(cache, "sample.exe:0"));
  // Attaching stored the new time: the next day starts now.
  clock->Advance(kAlertBytesReattachMilliseconds - 1);
  EXPECT_FALSE(ShouldAttachCompressedBytes(cache, "sample.exe:0"));
  EXPECT_EQ(AlertItems().capacity(), 1000u);
}

void StderrSink(unsigned, const char*, unsigned, const char* format, va_list args) {
  const std::string line = winemu::FormatV(format, args);
  std::fprintf(stderr, "%s\n", line.c_str());
}

TEST(LookupCachesDeathTest, EachProgramWideCacheLogsItsStatisticsOnceAtExitHitsFirst) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Logging::AddSink(kLogDebug, &StderrSink);
        CheckCounter counter;
        (void)CheckAddress(AddressVerdicts(), 0x4000, &LowByte, &counter);
        (void)CheckAddress(AddressVerdicts(), 0x4000, &LowByte, &counter);
        (void)CheckAddress(AddressVerdicts(), 0x4000, &LowByte, &counter);
        (void)ShouldAttachCompressedBytes(AlertItems(), "item");
        std::exit(0);
      },
      ::testing::ExitedWithCode(0),
      "Cache statistics: 0 Hits 1 Misses\n.*Cache statistics: 2 Hits 1 Misses\n$");
}

}  // namespace
