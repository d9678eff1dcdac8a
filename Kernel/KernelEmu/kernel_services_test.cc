#include "Kernel/KernelEmu/kernel_services.h"

#include <gtest/gtest.h>

#include <cstring>

#include "winemu/base/clock.h"

namespace kernelemu {
namespace {

TEST(KernelServices, PoolCountsBlocksPerTagAndFailsOnRequest) {
  constexpr uint32_t tag = PoolTag("QZT1");
  EXPECT_EQ(tag, 0x31545A51u);
  void* a = ExAllocatePoolZero(64, tag);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(static_cast<uint8_t*>(a)[63], 0);
  EXPECT_EQ(PoolBlocksInUse(tag), 1u);
  FailNextPoolAllocations(tag, 1);
  EXPECT_EQ(ExAllocatePoolZero(64, tag), nullptr);
  EXPECT_EQ(PoolBlocksInUse(tag), 1u);
  ExFreePoolWithTag(a, tag);
  EXPECT_EQ(PoolBlocksInUse(tag), 0u);
}

TEST(KernelServices, Sha256OfPartsEqualsDigestOfWhole) {
  const char* a = "ab";
  const char* b = "c";
  const void* parts[] = {a, b};
  const size_t lengths[] = {2, 1};
  uint8_t digest[32];
  ASSERT_TRUE(Sha256(parts, lengths, 2, digest));
  // SHA-256("abc")
  const uint8_t expected[4] = {0xba, 0x78, 0x16, 0xbf};
  EXPECT_EQ(std::memcmp(digest, expected, 4), 0);
}

TEST(KernelServices, TimeComesFromTheInstalledClock) {
  winemu::ScopedManualClock clock;
  const uint64_t t0 = KeQuerySystemTimePrecise();
  const uint64_t k0 = KeTickCountMs();
  clock->Advance(1500);
  EXPECT_EQ(KeQuerySystemTimePrecise() - t0, 15000000u);
  EXPECT_EQ(KeTickCountMs() - k0, 1500u);
}

TEST(KernelServices, CallerProcessIsScopedToTheThread) {
  const uint64_t own = PsGetCurrentProcessId();
  {
    ScopedCallerProcess caller(4242);
    EXPECT_EQ(PsGetCurrentProcessId(), 4242u);
  }
  EXPECT_EQ(PsGetCurrentProcessId(), own);
}

TEST(KernelServices, RoutinesCanBeMarkedMissing) {
  EXPECT_TRUE(MmGetSystemRoutineAddress("ZwQueryInformationProcess"));
  SetRoutineMissing("ZwQueryInformationProcess", true);
  EXPECT_FALSE(MmGetSystemRoutineAddress("ZwQueryInformationProcess"));
  ResetMissingRoutines();
  EXPECT_TRUE(MmGetSystemRoutineAddress("ZwQueryInformationProcess"));
}

TEST(KernelServices, RandomBytesDiffer) {
  uint8_t a[32] = {}, b[32] = {};
  ASSERT_TRUE(KernelRandomBytes(a, sizeof a));
  ASSERT_TRUE(KernelRandomBytes(b, sizeof b));
  EXPECT_NE(std::memcmp(a, b, 32), 0);
}

}  // namespace
}  // namespace kernelemu
